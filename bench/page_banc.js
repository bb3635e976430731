// The operator's page under its normal load, run by hand (not by ctest):
//   node bench/page_banc.js [seconds=60] [cameras=4]
// Starts the real engine (build/) with cameras that have their own H.264 (the tests' RTSP
// server, so every tile plays through Media Source), opens the page in headless chromium and,
// after a 5 s warm-up, measures for the given time: the main thread's script and task time per
// second (Chromium's own counters), long tasks, the tiles' and the programme's dropped video
// frames, the seconds of video each SourceBuffer holds, and the page's JS heap and DOM nodes at
// the start and the end (after a garbage collection each time).
// Needs tests/page/node_modules (scripts/tester.sh installs it).
const path = require("path");
const { chromium: lanceur } = require(path.join(__dirname, "..", "tests", "page", "node_modules", "playwright-core"));
const { Moteur, pause } = require(path.join(__dirname, "..", "tests", "page", "outils", "moteur"));
const { chromium } = require(path.join(__dirname, "..", "tests", "page", "outils", "chemins"));

const DUREE_S = Number(process.argv[2] || 60);
const CAMERAS = Number(process.argv[3] || 4);

async function metriques(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

async function memoire(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await pause(200);
  await cdp.send("HeapProfiler.collectGarbage");
  const m = await metriques(cdp);
  return { tas: m.JSHeapUsedSize, noeuds: m.Nodes, ecouteurs: m.JSEventListeners };
}

function videos(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("video")].map((v) => {
      const q = v.getVideoPlaybackQuality();
      const b = v.buffered;
      let tenu = 0;
      for (let i = 0; i < b.length; i++) tenu += b.end(i) - b.start(i);
      const cible = v.closest(".tuile") ? "tuile " + v.closest(".tuile").dataset.camera : v.closest("#programme") ? "programme" : v.closest("#apercu") ? "préparation" : "autre";
      return { cible, visible: !v.hidden, total: q.totalVideoFrames, perdues: q.droppedVideoFrames, tenu };
    }),
  );
}

(async () => {
  const cameras = [];
  for (let i = 1; i <= CAMERAS; i++) cameras.push({ nom: "Caméra " + i, rtsp: { motif: "balle", largeur: 640, hauteur: 360, cadence: 25 } });
  const moteur = new Moteur({ cameras });
  let navigateur;
  try {
    await moteur.demarrer();
    navigateur = await lanceur.launch({
      executablePath: chromium(),
      headless: true,
      args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic", "--autoplay-policy=no-user-gesture-required"],
    });
    const contexte = await navigateur.newContext({ viewport: { width: 1600, height: 1000 }, extraHTTPHeaders: { Authorization: "Bearer " + moteur.cle } });
    const page = await contexte.newPage();
    await page.goto(moteur.url("/"));
    await moteur.attendreRecord(page, (r) => r.studio && r.studio.cameras.length === CAMERAS);
    const cdp = await contexte.newCDPSession(page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    await pause(5000);
    const memDebut = await memoire(cdp);
    const videosDebut = await videos(page);
    // Long tasks are counted from here: the warm-up and the first garbage collections are left out.
    await page.evaluate(() => {
      window.__longues = [];
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__longues.push(e.duration);
      }).observe({ type: "longtask", buffered: false });
    });
    const m0 = await metriques(cdp);
    const t0 = Date.now();
    await page.evaluate(() => {
      window.__recus = 0;
      window.vistrel.lien.surRecord(() => {
        window.__recus += 1;
      });
    });
    await pause((DUREE_S * 1000) / 2);
    const memMilieu = await memoire(cdp);
    await pause((DUREE_S * 1000) / 2);
    const recus = await page.evaluate(() => window.__recus);
    const duree = (Date.now() - t0) / 1000;
    const m1 = await metriques(cdp);
    const videosFin = await videos(page);
    const memFin = await memoire(cdp);
    const longues = await page.evaluate(() => window.__longues);
    const parSeconde = (cle) => ((m1[cle] - m0[cle]) * 1000) / duree;
    const ligne = (t, v) => console.log(t.padEnd(44) + v);
    console.log("Page de la régie, " + CAMERAS + " caméras H.264, " + duree.toFixed(0) + " s mesurées");
    ligne("script (ms par seconde)", parSeconde("ScriptDuration").toFixed(1));
    ligne("tâches du fil principal (ms par seconde)", parSeconde("TaskDuration").toFixed(1));
    ligne("mise en page + style (ms par seconde)", (parSeconde("LayoutDuration") + parSeconde("RecalcStyleDuration")).toFixed(1));
    ligne("tâches longues (> 50 ms)", longues.length + (longues.length ? " (pire " + Math.max(...longues).toFixed(0) + " ms)" : ""));
    ligne("enregistrements de télémétrie rendus par s", (recus / duree).toFixed(1));
    for (const v of videosFin) {
      const avant = videosDebut.find((x) => x.cible === v.cible) || { total: 0, perdues: 0 };
      const total = v.total - avant.total;
      const perdues = v.perdues - avant.perdues;
      ligne("vidéo " + v.cible + (v.visible ? "" : " (masquée)"), total + " images, " + perdues + " perdues, " + v.tenu.toFixed(1) + " s tenues");
    }
    if (!videosFin.some((v) => v.cible === "programme" && v.visible)) ligne("programme", "JPEG (le moteur n'a pas d'encodeur H.264 matériel ici)");
    const mo = (o) => (o / 1048576).toFixed(1) + " Mo";
    const ecart = (a, b) => (((b - a) / a) * 100).toFixed(1) + " %";
    ligne("tas JS début → milieu → fin", mo(memDebut.tas) + " → " + mo(memMilieu.tas) + " → " + mo(memFin.tas) + " (" + ecart(memDebut.tas, memFin.tas) + ", seconde moitié " + ecart(memMilieu.tas, memFin.tas) + ")");
    ligne("nœuds DOM début → fin", memDebut.noeuds + " → " + memFin.noeuds);
    ligne("écouteurs début → fin", memDebut.ecouteurs + " → " + memFin.ecouteurs);
  } finally {
    if (navigateur) await navigateur.close();
    await moteur.fermer();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
