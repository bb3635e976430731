// The Live panel against a local RTMP ingest (Debian's nginx with its RTMP module): destinations
// typed on the page, Go live with its confirmation, the ingest receiving H.264 and AAC, the key
// never given back, the ingest lost and found again, an ingest that reads too slowly shown late, the
// recording folder checked.
const { test, expect, moteurPartage, Processus, portLibre, pause } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const { dossierArtefacts } = require("./outils/chemins");
const fs = require("fs");
const os = require("os");
const path = require("path");

const MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const CLE = "cle-secrete-h99-" + Math.random().toString(36).slice(2, 10);

const moteur = moteurPartage({ cameras: [{ nom: "Mire", motif: "testsrc2" }] });
const ingest = { dossier: null, port: 0, nginx: null };

// The engine sends to a relay in front of nginx, which the test can make read slowly: an ingest
// that no longer keeps up, its reads still coming more often than the engine's write timeout.
// Stopping nginx itself would race its full buffers against that timeout, which a loaded
// machine's slower encoder loses. The relay closes its side when nginx closes or refuses.
const RELAIS = path.join(__dirname, "outils", "relais_lent.py");
const relais = { port: 0, processus: null };

async function demarrerRelais() {
  relais.processus = new Processus("relais", "/usr/bin/python3", [RELAIS, String(relais.port), String(ingest.port)], { stdin: "pipe" });
  relais.processus.demarrer();
  await relais.processus.attendreTexte(/PRET/, 30);
}

// Bytes per second the relay reads from the engine; 0: as fast as they come.
function freiner(debit) {
  relais.processus.ecrire(String(debit));
}

function ecrireConf() {
  const d = ingest.dossier;
  const conf = path.join(d, "nginx.conf");
  fs.writeFileSync(conf,
    "load_module " + MODULE + ";\n" +
    "user " + os.userInfo().username + ";\n" +
    "daemon off;\nmaster_process off;\nworker_processes 1;\n" +
    "error_log " + d + "/logs/error.log info;\npid " + d + "/nginx.pid;\n" +
    "events { worker_connections 64; }\n" +
    "rtmp {\n  server {\n    listen 127.0.0.1:" + ingest.port + ";\n    chunk_size 4096;\n" +
    "    application live {\n      live on;\n      record all;\n      record_path " + d + "/enregistrements;\n" +
    "      record_unique off;\n    }\n  }\n}\n");
  return conf;
}

async function accepte(port) {
  const net = require("net");
  return new Promise((ok) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => { s.destroy(); ok(true); });
    s.once("error", () => ok(false));
  });
}

async function demarrerIngest() {
  const conf = ecrireConf();
  for (let essai = 0; essai < 40; essai++) {
    ingest.nginx = new Processus("nginx", "/usr/sbin/nginx", ["-p", ingest.dossier, "-e", ingest.dossier + "/logs/error.log", "-c", conf]);
    ingest.nginx.demarrer();
    for (let i = 0; i < 40; i++) {
      if (await accepte(ingest.port)) return;
      if (!ingest.nginx.enVie()) break;
      await pause(50);
    }
    await ingest.nginx.arreter(5);
  }
  throw new Error("nginx n'écoute pas : " + (ingest.nginx && ingest.nginx.sortie));
}

test.beforeAll(async () => {
  test.skip(!fs.existsSync("/usr/sbin/nginx") || !fs.existsSync(MODULE), "nginx et son module RTMP absents");
  ingest.dossier = fs.mkdtempSync(path.join(os.tmpdir(), "ingest-"));
  fs.mkdirSync(path.join(ingest.dossier, "logs"));
  fs.mkdirSync(path.join(ingest.dossier, "enregistrements"));
  ingest.port = await portLibre();
  relais.port = await portLibre();
  await demarrerRelais();
  await demarrerIngest();
});

test.afterAll(async () => {
  if (relais.processus) await relais.processus.arreter(5);
  if (ingest.nginx) await ingest.nginx.arreter(5);
  if (ingest.dossier) fs.rmSync(ingest.dossier, { recursive: true, force: true });
});

function sonder(fichier) {
  try {
    const sortie = execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "json", fichier], { timeout: 15000 });
    return JSON.parse(sortie.toString());
  } catch (e) {
    return null;
  }
}

async function ouvrirDirect(page) {
  await moteur.connecter(page);
  await page.locator("#onglet-direct").click();
  await expect(page.locator("#direct-etat")).not.toHaveText("");
}

// Live again to the destination saved by the first test, its key kept by the engine; its status line.
async function relancerDirect(page) {
  await ouvrirDirect(page);
  await expect(page.locator(".direct__ligne .direct__marque").first()).toHaveText("clé enregistrée");
  await page.locator("#direct-lancer").click();
  await page.locator("#direct-confirmation .direct__confirmer").click();
  const statut = page.locator('.direct__statut[data-cible="custom"]');
  await expect(statut).toContainText("en direct", { timeout: 30000 });
  return statut;
}

async function arreterDirect(page) {
  await page.locator("#direct-arreter").click();
  await page.locator("#direct-confirmation .direct__confirmer").click();
  await expect.poll(async () => (await (await moteur.api("/api/stream")).json()).en_cours, { timeout: 20000 }).toBe(false);
  await expect(page.locator("#direct-etat")).toHaveText("Hors antenne");
}

test("un direct vers l'ingest local : H.264 et AAC reçus, la clé nulle part en retour", async ({ page }) => {
  test.setTimeout(120000);
  await ouvrirDirect(page);
  if (!(await page.locator(".direct__ligne").count())) await page.locator("#direct-ajouter").click();
  const ligne = page.locator(".direct__ligne").first();
  await ligne.locator(".direct__cible").selectOption("custom");
  await ligne.locator(".direct__url").fill("rtmp://127.0.0.1:" + relais.port + "/live");
  await ligne.locator(".direct__cle").fill(CLE);
  await expect(ligne.locator(".direct__cle")).toHaveAttribute("type", "password");
  await page.fill("#direct-debit", "1500k");

  await page.locator("#direct-lancer").click();
  // Nothing goes out before the confirmation.
  await expect(page.locator("#direct-confirmation")).toBeVisible();
  expect((await (await moteur.api("/api/stream")).json()).en_cours).toBe(false);
  await page.locator("#direct-confirmation .direct__confirmer").click();

  await expect(page.locator("#direct-etat")).toContainText("En direct", { timeout: 30000 });
  await expect(page.locator('.direct__statut[data-cible="custom"]')).toContainText("en direct", { timeout: 30000 });
  await expect(page.locator("#direct-duree")).toContainText("depuis");

  // The ingest holds ten seconds of H.264 and AAC.
  const fichier = path.join(ingest.dossier, "enregistrements", CLE + ".flv");
  await expect.poll(() => {
    const r = sonder(fichier);
    if (!r || !r.format) return "rien";
    const codecs = (r.streams || []).map((s) => s.codec_name).sort().join(",");
    return codecs + (Number(r.format.duration) >= 10 ? " 10s" : "");
  }, { timeout: 40000, intervals: [1000] }).toBe("aac,h264 10s");

  await page.screenshot({ path: path.join(dossierArtefacts(), "direct-en-cours.png") });
  const dom = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll("input")].map((i) => i.value).join("\n"));
  expect(dom).not.toContain(CLE);
  expect(JSON.stringify(await moteur.record(page))).not.toContain(CLE);
  const statut = await (await moteur.api("/api/stream")).text();
  expect(statut).not.toContain(CLE);
  expect(JSON.parse(statut).saved_destinations[0].has_key).toBe(true);

  await arreterDirect(page);
  expect(await page.evaluate(() => document.documentElement.outerHTML)).not.toContain(CLE);
  // A reload shows the saved destination with its key kept, never the key.
  await page.reload();
  await page.locator("#onglet-direct").click();
  await expect(page.locator(".direct__ligne .direct__marque").first()).toHaveText("clé enregistrée");
  await expect(page.locator(".direct__ligne .direct__cle").first()).toHaveValue("");
});

test("l'ingest coupé pendant le direct : l'erreur puis le retour en direct", async ({ page }) => {
  test.setTimeout(150000);
  const statut = await relancerDirect(page);

  await ingest.nginx.arreter(5);
  await expect(statut).toHaveClass(/direct__statut--erreur/, { timeout: 40000 });
  const phrase = await statut.textContent();
  expect(phrase).toMatch(/erreur : \S/);
  await page.screenshot({ path: path.join(dossierArtefacts(), "direct-ingest-coupe.png") });

  await demarrerIngest();
  await expect(statut).toContainText("en direct", { timeout: 60000 });
  await expect(statut).not.toHaveClass(/direct__statut--erreur/);
  await arreterDirect(page);
});

test("l'ingest qui ne lit plus assez vite : la destination dite en retard, puis en direct de nouveau", async ({ page }) => {
  test.setTimeout(210000);
  const statut = await relancerDirect(page);
  const journal = page.locator("#journal-lignes");
  const debuts = journal.locator("li", { hasText: /Diffusion Serveur RTMP \(adresse\) en retard \([1-9]\d* images perdues\)/ });
  const fins = journal.locator("li", { hasText: /Diffusion Serveur RTMP \(adresse\) de nouveau à l'heure \([1-9]\d* images perdues pendant ce retard\)/ });
  const debutsAvant = await debuts.count();
  const finsAvant = await fins.count();
  // The ingest reads a ninth of what is sent at 1500k: the system's send buffer (some 3.5 MB on
  // the loopback) fills first, then the sending queue fills and drops. Reading a third, the buffer
  // alone took half a minute at the full rate, and more than the wait whenever less was sent.
  freiner(20000);
  try {
    // Read often: the state may be shown for a second before the connection is lost and found.
    await expect.poll(() => statut.getAttribute("class"), { timeout: 120000, intervals: [100] }).toMatch(/direct__statut--retard/);
    await expect(statut).toContainText(/en direct.* — en retard \([1-9]\d* images perdues depuis le début du direct\)/);
    await expect(debuts).toHaveCount(debutsAvant + 1);
    // A state, not a flash: every reading while it sends says late (five seconds of them at
    // most here) until the end line. On the loopback the system's send buffer is megabytes, so a
    // write may outlast its timeout and the destination be lost and found meanwhile; the lateness
    // holds across that, and ends once the new connection has kept the queue low.
    for (const fin = Date.now() + 5000; Date.now() < fin; ) {
      const classe = await statut.getAttribute("class");
      if (/direct__statut--sending/.test(classe) && !/direct__statut--retard/.test(classe)) {
        await expect(fins).toHaveCount(finsAvant + 1, { timeout: 2000 });
        break;
      }
      await pause(200);
    }
    await page.screenshot({ path: path.join(dossierArtefacts(), "direct-en-retard.png") });
  } finally {
    freiner(0);
  }
  await expect(statut).toContainText("en direct", { timeout: 60000 });
  await expect(statut).not.toHaveClass(/direct__statut--retard/, { timeout: 30000 });
  await expect(fins).toHaveCount(finsAvant + 1);
  // One episode: one start line, one end line.
  expect(await debuts.count()).toBe(debutsAvant + 1);
  await arreterDirect(page);
});

test("le dossier d'enregistrement est vérifié et son refus dit en français", async ({ page }) => {
  await ouvrirDirect(page);
  await page.locator("#direct-ajouter").click();
  const ligne = page.locator(".direct__ligne").last();
  await ligne.locator(".direct__cible").selectOption("file");
  await expect(ligne.locator(".direct__cle")).toBeHidden();
  await ligne.locator(".direct__url").fill("/nexiste/pas/du/tout");
  await ligne.locator(".direct__url").press("Tab");
  await expect(ligne.locator(".direct__avis")).toHaveText("Dossier refusé : dossier introuvable");
  await page.locator("#direct-lancer").click();
  await expect(page.locator("#direct-message")).toHaveText("Direct non lancé : un dossier est refusé.");
  await expect(page.locator("#direct-confirmation")).toBeHidden();

  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "mp4-"));
  await ligne.locator(".direct__url").fill(dossier);
  await ligne.locator(".direct__url").press("Tab");
  await expect(ligne.locator(".direct__avis")).toHaveText("Dossier accessible en écriture.");
  fs.rmSync(dossier, { recursive: true, force: true });
});

// A live on the book's camera, recorded in MP4, comes back by itself after the engine was killed
// and started again on the same data folder.
test("un direct sur la caméra du carnet reprend seul après un arrêt brutal du moteur", async ({ page }) => {
  test.setTimeout(180000);
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "mp4-reprise-"));
  const films = () => fs.readdirSync(dossier).filter((f) => f.endsWith(".mp4"));
  const voulu = () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(moteur.donnees, "streaming.json"), "utf8")).enabled;
    } catch (e) {
      return null;
    }
  };
  try {
    await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
    await expect.poll(films, { timeout: 30000 }).toHaveLength(1);
    await expect.poll(voulu, { timeout: 10000 }).toBe(true);

    process.kill(-moteur.moteur.enfant.pid, "SIGKILL");
    await moteur.moteur.fin;
    moteur.moteur.demarrer();
    await moteur.attendrePret();

    await ouvrirDirect(page);
    await expect(page.locator("#journal-lignes")).toContainText("Reprise du direct — connexion aux plateformes…", { timeout: 30000 });
    await expect.poll(films, { timeout: 30000 }).toHaveLength(2);
    await expect(page.locator("#direct-etat")).toContainText("En direct", { timeout: 30000 });
    await expect(page.locator("#journal-lignes li", { hasText: "🔴 Diffusion démarrée — Enregistrement MP4" })).toHaveCount(1);
    await arreterDirect(page);
  } finally {
    fs.rmSync(dossier, { recursive: true, force: true });
  }
});
