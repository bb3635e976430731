// Camera work from the page over the simulated motorised camera (its own process, a person in
// its picture the test model sees): the pad, the held arrows and the stop button read back in
// the camera's own position, the person's box on the tuning monitor designated then followed,
// a framing slider read back in the camera's tuning, the image settings' reason when the camera has
// none and a value out of their bounds refused, the overlays read back, the performances panel
// asked only while open.
const { execFileSync } = require("child_process");
const path = require("path");
const { test, expect, moteurPartage, pause } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");
const { CameraSimulee } = require("./outils/camera_simulee");

const OUTILS = path.join(dossierBuild(), "tests", "outils");

const camera = new CameraSimulee();
const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const pret = await camera.demarrer();
    const sortie = JSON.parse(execFileSync(path.join(OUTILS, "modeles_essai"), [path.join(m.dossier, "modeles")]).toString().trim().split("\n").pop());
    // Later sections win over the defaults of the same name.
    m.options.config = ["detection", "tracking", "reid"].map((s) => s + ": " + JSON.stringify(sortie.config[s])).join("\n") +
      "\nptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
    await m.preparerCameras();
  },
});
test.afterAll(() => camera.arreter());

// The commands the page sends on /ws, kept from the page's start.
function ecouterCommandes(page) {
  const envoyees = [];
  page.on("websocket", (ws) => {
    if (!ws.url().endsWith("/ws")) return;
    ws.on("framesent", (f) => {
      try {
        const c = JSON.parse(f.payload);
        if (c && c.action && c.action !== "ui_trace") envoyees.push(c);
      } catch (e) {
        // binary or not JSON
      }
    });
  });
  return envoyees;
}

async function ouvrirCamera(page) {
  const envoyees = ecouterCommandes(page);
  await moteur.connecter(page);
  await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
  await moteur.attendreRecord(page, (r) => r.studio.selected === 1 && r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
  await page.click("#onglet-camera");
  await expect(page.locator("#camera-moteurs")).toContainText("moteurs prêts");
  return envoyees;
}

const ptzDe = (envoyees) => envoyees.filter((c) => c.action === "camera_ptz");
// The browser tells the test what its socket sent later than the camera can obey it: the
// commands are waited for, not read at once.
const ptzEnvoyees = (envoyees, forme, attendu) => expect.poll(() => ptzDe(envoyees).map(forme), { timeout: 10000 }).toEqual(attendu);

// The track of the person once it stands where the test put it, in the middle of the tuning
// monitor's picture: the first records after the move may still carry the track of where it
// stood before (at an edge, the camera having turned), which no one stands in any more.
const pisteAuMilieu = (r) => r.detail_camera === 1 && (r.tracks_detail || []).find((t) => Math.abs((t.x1 + t.x2) / 2 - 0.5) < 0.1);

// Puts the person in the middle of where the camera looks and gives the record of its track.
// A person that jumps there from where an earlier test left it may first be taken by the old
// track, which the tracker then replaces by a new one; and a new person may get a second track
// for a picture or two. A test that follows the one that goes follows nobody. So the person
// leaves the room first, until no track is left, comes back, and its track is the one left alone
// in the middle for two seconds.
// The tracker still keeps the track the person had where it stood before leaving, for thirty
// analysed pictures, and gives the person back that older number the moment its box comes over
// that spot again. `cote` is the side of that spot (1 to the right, -1 to the left).
async function personneAuMilieu(page) {
  const ici = await camera.immobile();
  const avant = await moteur.record(page);
  const laissees = avant && avant.detail_camera === 1 ? avant.tracks_detail || [] : [];
  const cote = laissees.reduce((s, t) => s + (t.x1 + t.x2) / 2 - 0.5, 0) < 0 ? -1 : 1;
  camera.ecrire("personne aucune");
  await moteur.attendreRecord(page, (r) => r.detail_camera === 1 && (r.tracks_detail || []).length === 0, 40000);
  camera.ecrire("personne " + ici.pan_deg);
  let id = null;
  let depuis = 0;
  // What the records showed, each change once, for a failure to tell.
  const vus = [];
  const debut = Date.now();
  for (const fin = Date.now() + 40000; Date.now() < fin; await pause(50)) {
    const r = await moteur.record(page);
    const vu = !r ? "aucun record" : r.detail_camera !== 1 ? "détail " + r.detail_camera
      : (r.tracks_detail || []).map((t) => "#" + t.id + "@" + ((t.x1 + t.x2) / 2).toFixed(2)).join(" ") || "aucune piste";
    if (!vus.length || vus[vus.length - 1].vu !== vu) vus.push({ t: Date.now() - debut, vu });
    const seule = r && r.detail_camera === 1 && (r.tracks_detail || []).length === 1 ? pisteAuMilieu(r) : null;
    if (!seule) id = null;
    else if (seule.id !== id) [id, depuis] = [seule.id, Date.now()];
    else if (Date.now() - depuis >= 2000) return { ici, rec: r, cote };
  }
  throw new Error("aucune piste seule au milieu pendant deux secondes ; vu : " +
    vus.slice(-40).map((v) => v.t + " ms " + v.vu).join(" | "));
}

test("le pavé pressé puis relâché envoie un mouvement puis un arrêt, la caméra bouge puis s'arrête", async ({ page }) => {
  const envoyees = await ouvrirCamera(page);
  const avant = await camera.immobile();
  const pad = page.locator("#camera-pad");
  const b = await pad.boundingBox();
  const n = camera.lignes.length;
  // Right of the centre, three quarters out: a fast pan to the right.
  await page.mouse.move(b.x + b.width * 0.875, b.y + b.height / 2);
  await page.mouse.down();
  await camera.attendre((l) => l.bouge && l.position.pan > avant.pan + 0.01, n);
  await page.mouse.up();
  await camera.attendre((l) => l.bouge === false, n);
  await ptzEnvoyees(envoyees, (c) => c.kind, ["move", "stop"]);
  const ptz = ptzDe(envoyees);
  expect(ptz[0].camera_id).toBe(1);
  expect(ptz[0].pan).toBeGreaterThan(0.5);
  expect(Math.abs(ptz[0].tilt)).toBeLessThan(0.1);
  // Stopped: the position holds.
  const apres = await camera.position();
  expect(apres.pan).toBeGreaterThan(avant.pan);
  const encore = await camera.position();
  expect(encore.pan).toBeCloseTo(apres.pan, 3);
  // The speed order sent shows on the position panel's trace (pan in blue).
  await expect.poll(() => page.evaluate(() => {
    const t = document.querySelector("#camera-trace");
    const d = t.getContext("2d").getImageData(0, 0, t.width, t.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 120 && d[i + 1] > 150 && d[i + 2] > 200) n += 1;
    return n;
  }), { timeout: 10000 }).toBeGreaterThan(10);
  await expect(page.locator("#camera-position")).toContainText("pan");
});

test("la flèche gauche tenue une seconde tourne le pan vers la gauche, puis s'arrête", async ({ page }) => {
  const envoyees = await ouvrirCamera(page);
  const avant = await camera.immobile();
  const n = camera.lignes.length;
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.down("ArrowLeft");
  await camera.attendre((l) => l.bouge && l.position.pan < avant.pan - 0.005, n);
  // The gesture itself lasts a second.
  await pause(1000);
  await page.keyboard.up("ArrowLeft");
  await camera.attendre((l) => l.bouge === false, n);
  const apres = await camera.position();
  expect(apres.pan).toBeLessThan(avant.pan - 0.01);
  expect(Math.abs(apres.tilt - avant.tilt)).toBeLessThan(0.01);
  // One command at the press and one at the release, whatever the key's auto-repeat.
  await ptzEnvoyees(envoyees, (c) => c.kind, ["move", "stop"]);
  expect(ptzDe(envoyees)[0].pan).toBeLessThan(0);
});

test("le bouton Stop arrête une caméra en mouvement", async ({ page }) => {
  const envoyees = await ouvrirCamera(page);
  const avant = await camera.immobile();
  const n = camera.lignes.length;
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.down("ArrowRight");
  await camera.attendre((l) => l.bouge && l.position.pan > avant.pan + 0.005, n);
  await page.click("#camera-stop");
  await camera.attendre((l) => l.bouge === false, n);
  expect(envoyees.some((c) => c.action === "stop")).toBe(true);
  const p1 = await camera.position();
  const p2 = await camera.position();
  expect(p2.pan).toBeCloseTo(p1.pan, 3);
  await page.keyboard.up("ArrowRight");
});

test("le bouton Zoom + tenu zoome puis s'arrête au relâché ; la touche − dézoome", async ({ page }) => {
  const envoyees = await ouvrirCamera(page);
  const avant = await camera.immobile();
  let n = camera.lignes.length;
  const b = await page.locator("#camera-zoom-plus").boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await camera.attendre((l) => l.bouge && l.position.zoom > avant.zoom + 0.02, n);
  await page.mouse.up();
  await camera.attendre((l) => l.bouge === false, n);
  const zoome = await camera.position();
  expect(zoome.zoom).toBeGreaterThan(avant.zoom);
  await ptzEnvoyees(envoyees, (c) => [c.kind, c.speed], [["zoom", 0.5], ["stop", undefined]]);
  n = camera.lignes.length;
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.down("-");
  await camera.attendre((l) => l.bouge && l.position.zoom < zoome.zoom - 0.01, n);
  await page.keyboard.up("-");
  await camera.attendre((l) => l.bouge === false, n);
  await ptzEnvoyees(envoyees, (c) => [c.kind, c.speed], [["zoom", 0.5], ["stop", undefined], ["zoom", -0.5], ["stop", undefined]]);
});

// The screen point of a picture fraction on the tuning monitor (the picture is letterboxed).
async function pointEcran(page, x, y) {
  return page.evaluate(({ x, y }) => {
    const racine = document.querySelector("#camera-moniteur");
    const toile = racine.querySelector(".image-camera__calques");
    const m = [...racine.querySelectorAll(".image-camera__media")].find((e) => !e.hidden);
    const w = m.videoWidth || m.naturalWidth;
    const h = m.videoHeight || m.naturalHeight;
    const r = toile.getBoundingClientRect();
    const e = Math.min(r.width / w, r.height / h);
    const l = w * e;
    const hh = h * e;
    return { x: r.left + (r.width - l) / 2 + x * l, y: r.top + (r.height - hh) / 2 + y * hh };
  }, { x, y });
}

// Clicks (or double-clicks) the middle of the box the page draws now for the track `choisir`
// finds in its latest record, until `fait` holds. The box is drawn from the latest record, so a
// track the tracker replaced between the read and the click leaves the click on nothing, as it
// would for an operator, who clicks the new box: so does the test, and only then; a click on a
// track still drawn that does nothing fails the test.
async function cliquerPiste(page, choisir, geste, fait) {
  for (let essai = 0; essai < 5; ++essai) {
    const r = await moteur.attendreRecord(page, choisir);
    const t = choisir(r);
    const p = await pointEcran(page, (t.x1 + t.x2) / 2, (t.y1 + t.y2) / 2);
    if (geste === "dblclick") await page.mouse.dblclick(p.x, p.y);
    else await page.mouse.click(p.x, p.y);
    try {
      return await moteur.attendreRecord(page, fait, 5000);
    } catch (e) {
      const apres = await moteur.record(page);
      if ((apres.tracks_detail || []).some((x) => x.id === t.id)) throw e;
      console.log(`piste #${t.id} remplacée entre la lecture et le clic : nouveau clic`);
    }
  }
  throw new Error("la piste change à chaque clic");
}

test("la personne a son cadre sur le moniteur de réglage ; un clic la désigne, un double clic la fait suivre", async ({ page }) => {
  await ouvrirCamera(page);
  await personneAuMilieu(page);
  // The picture is shown before the box is clicked.
  await expect.poll(() => page.evaluate(() => {
    const m = [...document.querySelectorAll("#camera-moniteur .image-camera__media")].find((e) => !e.hidden);
    return !!m && (m.videoWidth || m.naturalWidth) > 0;
  }), { timeout: 30000 }).toBe(true);
  // The six dots of the tracking chain and their sentence: nothing followed yet.
  await expect(page.locator("#camera-fil li")).toHaveCount(6);
  await expect(page.locator("#camera-fil-phrase")).toContainText("Rien à suivre");
  await expect(page.locator('#camera-fil li[data-etat="muet"]')).toHaveCount(5);
  await page.screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "camera-moniteur-de-reglage.png") });
  await cliquerPiste(page, pisteAuMilieu, "click", (r) => typeof r.designee === "number");
  await expect(page.locator("#journal-lignes")).toContainText("Personne désignée : #");

  // A double click on the person makes the camera follow it.
  const designee = (rec) => (rec.tracks_detail || []).find((x) => x.id === rec.designee) || pisteAuMilieu(rec);
  await cliquerPiste(page, designee, "dblclick",
    (r) => r.studio.cameras.some((c) => c.id === 1 && typeof c.suivi_piste === "number"));
  await expect(page.locator("#journal-lignes")).toContainText("Tribune suit #");
  // Followed: every link of the chain speaks.
  await expect(page.locator('#camera-fil li[data-etat="muet"]')).toHaveCount(0);
  await expect(page.locator("#camera-fil-phrase")).not.toContainText("Rien à suivre");
  await page.click("#camera-lacher");
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && c.suivi_piste === null));
  await page.click("#camera-stop");
  camera.ecrire("personne 0");
});

test("un curseur de cadrage changé sur la page est relu dans le réglage de la caméra", async ({ page }) => {
  await ouvrirCamera(page);
  const tuning = async () => (await moteur.etat()).studio.cameras.find((c) => c.id === 1).tuning;
  const voulu = (await tuning()).max_speed === 0.55 ? 0.6 : 0.55;
  await page.locator("#camera-max_speed").fill(String(voulu));
  await expect.poll(async () => (await tuning()).max_speed, { timeout: 15000 }).toBe(voulu);
  // The slider shows what the engine holds, and the page log the engine's answer.
  await expect(page.locator("#camera-max_speed")).toHaveValue(String(voulu));
  // The configuration's defaults are not this camera's tuning: they stay.
  expect((await (await moteur.api("/api/config")).json()).framing.max_speed).toBe(0.8);
  await page.locator("#camera-kp").fill("1.2");
  await expect.poll(async () => (await tuning()).kp, { timeout: 15000 }).toBe(1.2);
  await expect(page.locator("#camera-reponse-cadrage")).toContainText("PID de Tribune : kp=1.20");
  await page.locator("#camera-groupe-cadrage").screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "camera-reglages-de-cadrage.png") });
});

test("le banc des groupes calcule le cadre de ses personnes à chaque passe, seulement ouvert", async ({ page }) => {
  const passes = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/cadrage-simulation") passes.push(r.postDataJSON());
  });
  await ouvrirCamera(page);
  expect(passes.length).toBe(0);
  await page.locator("#camera-banc summary").click();
  await expect(page.locator("#camera-banc-etat")).toContainText("cadre", { timeout: 10000 });
  await page.locator("#camera-banc-nombre").fill("3");
  await expect.poll(() => passes.length && passes[passes.length - 1].nombre, { timeout: 10000 }).toBe(3);
  // Each pass carries back the state the previous one returned.
  await expect.poll(() => passes.filter((p) => p.etat !== null).length, { timeout: 10000 }).toBeGreaterThan(0);
  await page.locator("#camera-banc summary").click();
  await pause(500);
  const n = passes.length;
  await pause(1500);
  expect(passes.length).toBe(n);
});

test("les réglages d'image disent pourquoi ils manquent quand la caméra n'en donne pas", async ({ page }) => {
  // The camera's imaging service taken away: the engine's reason is shown, no slider.
  camera.ecrire("imagerie aucune");
  try {
    await ouvrirCamera(page);
    await expect(page.locator("#camera-image-reglages")).toContainText("Réglages d'image indisponibles");
    await expect(page.locator("#camera-image-reglages input")).toHaveCount(0);
  } finally {
    camera.ecrire("imagerie");
  }
});

test("un réglage d'image hors de ses bornes est refusé avec la phrase du moteur, un autre est relu", async ({ page }) => {
  const luminosite = async () => (await (await moteur.api("/api/image")).json()).brightness;
  await ouvrirCamera(page);
  // The slider carries the camera's own bounds.
  const curseur = page.locator("#camera-image-brightness");
  await expect(curseur).toHaveAttribute("max", "100", { timeout: 20000 });
  await expect(curseur).toHaveAttribute("min", "0");
  const avant = (await luminosite()).value;
  const valeur = page.locator("#camera-image-brightness-valeur");
  await valeur.fill("150");
  await valeur.dispatchEvent("change");
  await expect(page.locator("#camera-reponse-image")).toContainText("Réglage image refusé : ", { timeout: 15000 });
  expect((await luminosite()).value).toBe(avant);
  // Within its bounds: set, and the slider shows what the camera holds once read again.
  const voulu = avant === 70 ? 30 : 70;
  await valeur.fill(String(voulu));
  await valeur.dispatchEvent("change");
  await expect(page.locator("#camera-reponse-image")).toContainText("Image : Luminosité réglée", { timeout: 15000 });
  await expect.poll(async () => (await luminosite()).value, { timeout: 15000 }).toBe(voulu);
  await expect(curseur).toHaveValue(String(voulu), { timeout: 15000 });
  await page.locator("#camera-groupe-image").screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "camera-reglages-image.png") });
});

test("les incrustations se lisent dans l'état du moteur, aussi quand un autre poste les change", async ({ page }) => {
  await ouvrirCamera(page);
  const suivi = page.locator("#camera-incrust-suivi");
  const zone = page.locator("#camera-incrust-cadrage");
  await expect(suivi).not.toBeChecked();
  // The box shows the engine's state: a record older than the click may uncheck it a moment.
  await suivi.click();
  await moteur.attendreRecord(page, (r) => r.autopilot && r.autopilot.overlay_suivi === true);
  await expect(suivi).toBeChecked();
  await zone.click();
  await moteur.attendreRecord(page, (r) => r.autopilot && r.autopilot.overlay_zone_morte === true);
  await expect(zone).toBeChecked();
  // Another page turns them off: the boxes follow the engine.
  moteur.commande({ action: "studio_overlay", value: false });
  moteur.commande({ action: "overlay_deadzone", value: false });
  await expect(suivi).not.toBeChecked();
  await expect(zone).not.toBeChecked();
});

test("le panneau des performances est lu pendant qu'il est ouvert et jamais fermé", async ({ page }) => {
  const demandes = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/performance") demandes.push(Date.now());
  });
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await pause(2500);
  expect(demandes.length).toBe(0);
  await page.click("#onglet-performances");
  await expect(page.locator("#performances-mesures .perf__ligne").first()).toBeVisible();
  await expect.poll(() => demandes.length, { timeout: 10000 }).toBeGreaterThan(1);
  await page.screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "camera-panneau-performances.png") });
  await page.click("#onglet-camera");
  // A request already in flight at the close may still end; none after it.
  await pause(500);
  const aLaFermeture = demandes.length;
  await pause(4500);
  expect(demandes.length).toBe(aLaFermeture);
});

// A followed person who steps aside makes the motorised camera move.
test("la personne suivie qui s'écarte fait tourner la caméra motorisée", async ({ page }) => {
  test.setTimeout(150000);
  await ouvrirCamera(page);
  const { ici: avant, rec, cote } = await personneAuMilieu(page);
  moteur.commande({ action: "suivre_piste", track_id: pisteAuMilieu(rec).id, camera_id: 1 });
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && typeof c.suivi_piste === "number"));
  const n = camera.lignes.length;
  // The person walks aside, as the tracker must see it to keep its track (a jump of the picture
  // is a new person to it): at 1.5°/s its 6° wide box still overlaps itself between two analysed
  // pictures when a loaded machine analyses one picture in two seconds. It walks towards where it
  // stood before, where the tracker keeps its older track and may give it that number back: the
  // follow goes on with the person.
  camera.ecrire("marche " + (avant.pan_deg + 12 * cote) + " 1.5");
  // The camera turns after it: 5° of its 12°, whatever the tilt does.
  try {
    await camera.attendre((l) => l.bouge && cote * (l.position.pan - avant.pan) > 5 / 170, n, 45000);
  } catch (e) {
    const r = await moteur.record(page);
    const c = r && r.studio.cameras.find((x) => x.id === 1);
    e.message += "\nvu par le moteur : " + JSON.stringify({
      cote, suivi_piste: c && c.suivi_piste, tracking: c && c.tracking, control: c && c.control,
      ptz_error: c && c.ptz_error, pistes: r && r.tracks_detail,
    });
    throw e;
  }
  await page.click("#camera-lacher");
  await page.click("#camera-stop");
  camera.ecrire("personne 0");
});
