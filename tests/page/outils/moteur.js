// The page tests' fixtures: the real TessarineEngine of the build folder, started on a free port
// with a fresh data folder, the access key and file cameras made from generated clips, then
// stopped; a page logged in on it; the programme picture's pixels; a screenshot of each test's
// end in build/tests/artefacts/page/.
//
// In a test file:
//   const { test, expect, moteurPartage } = require("./outils/moteur");
//   const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Vert", couleur: "lime" }] });
//   test("…", async ({ page }) => {
//     await moteur.connecter(page);                       // login, then "/" shown, first record in
//     const r = await moteur.record(page);                // the page's latest telemetry record
//     await moteur.attendreRecord(page, (r) => r.studio.program === 2);
//     expect(await couleurProgramme(page)).toBeCouleur("lime") …
//   });
//
// moteurPartage(options) starts one engine for the whole file (beforeAll) and stops it
// (afterAll); new Moteur(options) with demarrer()/arreter() does the same by hand. Options:
//   cameras      list of { nom, couleur } (an ffmpeg colour: a 2 s clip of that colour, played
//                in a loop), { nom, motif } (an ffmpeg lavfi source, e.g. "testsrc2"),
//                { nom, fichier } (a clip of the test's own), { nom, rtsp: { motif, codec,
//                largeur, hauteur, cadence } } (tests/outils' RTSP server started beside the
//                engine: a camera with its own H.264, so its tile plays through /video), or
//                { nom, source: { kind, url, … } } (any camera-book entry); extra members of
//                an entry (role, autostart…) go into the camera book as they are.
//                Ids are 1, 2, 3… in the order given. Default: red, lime and blue.
//   config       YAML text appended to the engine's configuration (sections it does not set)
//   env          extra environment of the engine
//   processus    extra processes started before the engine and stopped after it:
//                { nom, commande, args, env, stdin, pret: RegExp awaited on its output, delai_s }
//                (their handles: moteur.processus[nom])
//   preparer     async (moteur) => … run before the engine starts (files in moteur.donnees)
//   copieInterface  true: the engine is run from a folder of its own (moteur.installation,
//                hard links of the build's program) holding a copy of ui/ (moteur.ui), for a
//                test that changes interface files or dates the engine's own files
//   attendreCameras false: do not wait for every camera to be online at start
// The moteur gives: port, url(chemin), cle, dossier, donnees, cameras [{ id, nom, … }],
// processus, journal() (the engine log), api(chemin, options) (a request with the key),
// commande(objet) (one command over /ws from node), connecter(page), record(page),
// attendreRecord(page, predicat), redemarrer(), arreter().
// Also exported: test (Playwright's, whose `page` keeps the console's errors in the fixture
// `erreursConsole` and leaves a screenshot of the test's end in build/tests/artefacts/page/),
// expect, Processus (a child in its own process group: demarrer, attendreTexte, attendreJson,
// arreter, redemarrer; option stdin: "pipe" for a child that lives while its stdin is open, fed
// by ecrire(texte) and closed first by arreter), portLibre(), clip(chemin, sourceLavfi, options), pause(ms), couleurDe(page,
// selecteur, region) and couleurProgramme(page, region) (the mean colour of a picture element,
// region in fractions), primaire(couleur) ("rouge", "vert", "bleu" or null), attendreProgramme(page,
// couleur, delai_ms) (until the programme reads as that primary colour).
// A page opened with the key instead of a login (as the desktop shell opens it):
//   browser.newContext({ extraHTTPHeaders: { Authorization: "Bearer " + moteur.cle } })
const { test: base, expect } = require("@playwright/test");
const { spawn, execFileSync } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const { dossierBuild, dossierArtefacts, SOURCE } = require("./chemins");
const { lieAuParent } = require("./enfant");

function pause(ms) {
  return new Promise((ok) => setTimeout(ok, ms));
}

function portLibre() {
  return new Promise((ok, ko) => {
    const s = net.createServer();
    s.unref();
    s.on("error", ko);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A short clip of ffmpeg's lavfi `source` (e.g. "color=c=red"), H.264 in MP4.
function clip(chemin, source, { largeur = 320, hauteur = 180, cadence = 25, duree = 2 } = {}) {
  const entree = source.includes("=") ? source + ":size=" + largeur + "x" + hauteur + ":rate=" + cadence : source + "=size=" + largeur + "x" + hauteur + ":rate=" + cadence;
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", entree, "-t", String(duree),
    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", String(cadence), chemin]);
  return chemin;
}

// A child process in a group of its own, its output kept in a file and in memory; it goes with
// the test runner's process, whatever ends that.
class Processus {
  constructor(nom, commande, args, { env = {}, journal, cwd, stdin = "ignore" } = {}) {
    this.nom = nom;
    this.stdin = stdin;
    this.commande = commande;
    this.args = args;
    this.env = env;
    this.journalChemin = journal;
    this.cwd = cwd;
    this.sortie = "";
    this.enfant = null;
    this.code = null;
  }

  demarrer() {
    this.sortie = "";
    this.code = null;
    const flux = this.journalChemin ? fs.openSync(this.journalChemin, "a") : null;
    this.enfant = spawn(...lieAuParent(this.commande, this.args), {
      env: { ...process.env, ...this.env },
      cwd: this.cwd,
      detached: true,
      stdio: [this.stdin, "pipe", "pipe"],
    });
    const garder = (d) => {
      const t = d.toString();
      this.sortie += t;
      if (this.sortie.length > 1 << 20) this.sortie = this.sortie.slice(-(1 << 19));
      if (flux !== null) fs.writeSync(flux, t);
    };
    this.enfant.stdout.on("data", garder);
    this.enfant.stderr.on("data", garder);
    // A child gone before its stdin is closed: nothing to write to.
    if (this.enfant.stdin) this.enfant.stdin.on("error", () => {});
    this.fin = new Promise((ok) => {
      this.enfant.on("exit", (code, signal) => {
        this.code = code === null ? signal : code;
        if (flux !== null) fs.closeSync(flux);
        ok(this.code);
      });
      this.enfant.on("error", (e) => {
        this.sortie += String(e);
        this.code = "error";
        ok(this.code);
      });
    });
  }

  // Started again as it was (same command, arguments and environment).
  async redemarrer(pret, delai_s = 30) {
    await this.arreter(5);
    this.demarrer();
    if (pret) await this.attendreTexte(pret, delai_s);
  }

  enVie() {
    return this.enfant !== null && this.code === null;
  }

  // A line to the child's stdin (with stdin: "pipe").
  ecrire(texte) {
    this.enfant.stdin.write(texte + "\n");
  }

  // The first line of its output that reads as a JSON object for which predicat holds.
  async attendreJson(predicat, delai_s = 30) {
    const trouver = () => {
      for (const l of this.sortie.split("\n").slice(0, -1)) {
        const t = l.trim();
        if (!t.startsWith("{")) continue;
        try {
          const o = JSON.parse(t);
          if (predicat(o)) return o;
        } catch (e) {
          // not a JSON line
        }
      }
      return null;
    };
    const fin = Date.now() + delai_s * 1000;
    while (Date.now() < fin) {
      const o = trouver();
      if (o) return o;
      if (!this.enVie()) throw new Error(this.nom + " s'est arrêté (" + this.code + ") :\n" + this.sortie.slice(-4000));
      await pause(50);
    }
    throw new Error(this.nom + " : ligne JSON attendue en vain :\n" + this.sortie.slice(-4000));
  }

  async attendreTexte(motif, delai_s = 30) {
    const fin = Date.now() + delai_s * 1000;
    while (Date.now() < fin) {
      if (motif.test(this.sortie)) return;
      if (!this.enVie()) throw new Error(this.nom + " s'est arrêté (" + this.code + ") :\n" + this.sortie.slice(-4000));
      await pause(50);
    }
    throw new Error(this.nom + " : « " + motif + " » attendu en vain :\n" + this.sortie.slice(-4000));
  }

  // Its stdin closed first when it is a pipe (such a child stops by itself then); SIGTERM to the
  // group, then SIGKILL after the delay.
  async arreter(delai_s = 20) {
    if (!this.enVie()) return this.code;
    if (this.stdin === "pipe") {
      this.enfant.stdin.end();
      const fini = await Promise.race([this.fin.then(() => true), pause(delai_s * 1000).then(() => false)]);
      if (fini) return this.code;
    }
    try {
      process.kill(-this.enfant.pid, "SIGTERM");
    } catch (e) {
      // already gone
    }
    const minuterie = setTimeout(() => {
      try {
        process.kill(-this.enfant.pid, "SIGKILL");
      } catch (e) {
        // already gone
      }
    }, delai_s * 1000);
    const code = await this.fin;
    clearTimeout(minuterie);
    return code;
  }
}

const COULEURS_DEFAUT = [
  { nom: "Rouge", couleur: "red" },
  { nom: "Vert", couleur: "lime" },
  { nom: "Bleu", couleur: "blue" },
];

let compteur = 0;

class Moteur {
  constructor(options = {}) {
    this.options = options;
    this.cle = options.cle || crypto.randomBytes(24).toString("hex");
    compteur += 1;
    this.dossier = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-page-" + process.pid + "-" + compteur + "-"));
    this.donnees = path.join(this.dossier, "donnees");
    this.cameras = [];
    this.processus = {};
    this.moteur = null;
    this.port = 0;
  }

  url(chemin = "/") {
    return "http://127.0.0.1:" + this.port + chemin;
  }

  // The engine's own program: the build's, or hard links of it in a folder holding a copy of
  // ui/ (the engine serves the ui/ beside its library first).
  programme() {
    const build = dossierBuild();
    if (!this.options.copieInterface) return path.join(build, "TessarineEngine");
    // A folder of its own above the program too: the engine dates the config.yaml there.
    this.installationRacine = path.join(build, "tests", "page-installations", path.basename(this.dossier));
    const installe = path.join(this.installationRacine, "moteur");
    fs.mkdirSync(installe, { recursive: true });
    this.installation = installe;
    for (const f of ["TessarineEngine", "vistrel_main.so"]) {
      const cible = path.join(installe, f);
      if (!fs.existsSync(cible)) {
        try {
          fs.linkSync(path.join(build, f), cible);
        } catch (e) {
          fs.copyFileSync(path.join(build, f), cible);
          fs.chmodSync(cible, 0o755);
        }
      }
    }
    this.ui = path.join(installe, "ui");
    fs.rmSync(this.ui, { recursive: true, force: true });
    fs.cpSync(path.join(SOURCE, "ui"), this.ui, { recursive: true });
    return path.join(installe, "TessarineEngine");
  }

  async preparerCameras() {
    const liste = this.options.cameras || COULEURS_DEFAUT;
    const entrees = [];
    let id = 1;
    for (const c of liste) {
      const { nom, couleur, motif, fichier, rtsp, source, ...reste } = c;
      let entree;
      if (source) {
        entree = { ...source };
      } else if (rtsp) {
        const port = await portLibre();
        const r = { codec: "h264", largeur: 320, hauteur: 240, cadence: 25, motif: "balle", ...rtsp };
        await this.lancerProcessus({
          nom: "rtsp-" + id,
          commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
          args: [String(port), r.codec, String(r.largeur), String(r.hauteur), String(r.cadence), r.motif],
          pret: /PRET/,
        });
        entree = { kind: "rtsp", url: "rtsp://127.0.0.1:" + port + "/essai" };
      } else {
        const chemin = fichier || clip(path.join(this.dossier, "camera-" + id + ".mp4"), motif || "color=c=" + (couleur || "gray"));
        entree = { kind: "file", url: chemin };
      }
      entrees.push({ id, name: nom || "Caméra " + id, index: 0, label: "", autostart: false, ...entree, ...reste });
      this.cameras.push({ id, nom: nom || "Caméra " + id, couleur, url: entree.url, kind: entree.kind });
      id += 1;
    }
    fs.mkdirSync(this.donnees, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.donnees, "cameras.json"), JSON.stringify({ cameras: entrees, next_id: id }, null, 2), { mode: 0o600 });
  }

  configuration() {
    const texte = "server:\n  host: 127.0.0.1\n  port: " + this.port + "\n" +
      "video:\n  source: file\n  autostart: false\n" +
      "ptz:\n  backend: \"null\"\n" +
      "detection:\n  model: absent.pt\n  conf: 0.35\n  iou: 0.5\n  device: cpu\n" +
      "tracking:\n  type: bytetrack\n  with_reid: false\n" +
      "framing:\n  max_speed: 0.8\n" +
      "pid:\n  pan:\n    kp: 0.9\n" +
      "target:\n  mode: auto\n" +
      "display:\n  enabled: false\n" +
      "ambiance:\n  enabled: false\n" +
      (this.options.config || "");
    const chemin = path.join(this.dossier, "config.yaml");
    fs.writeFileSync(chemin, texte);
    return chemin;
  }

  async lancerProcessus(p) {
    const proc = new Processus(p.nom, p.commande, p.args || [], { env: p.env, stdin: p.stdin, journal: path.join(this.dossier, p.nom + ".log") });
    this.processus[p.nom] = proc;
    proc.demarrer();
    if (p.pret) await proc.attendreTexte(p.pret, p.delai_s || 30);
    return proc;
  }

  async demarrer() {
    fs.mkdirSync(path.join(this.dossier, "modeles"), { recursive: true });
    for (const p of this.options.processus || []) await this.lancerProcessus(p);
    if (!this.cameras.length) await this.preparerCameras();
    if (this.options.preparer) await this.options.preparer(this);
    const portDonne = this.port;
    for (let essai = 1; ; essai += 1) {
      this.port = this.port || (await portLibre());
      const config = this.configuration();
      const programme = this.programme();
      this.moteur = new Processus("moteur", programme, ["--config", config], {
        env: {
          VISTREL_DATA_DIR: this.donnees,
          VISTREL_WATCH_STDIN: "",
          VISTREL_WEB_TOKEN: this.cle,
          VISTREL_BUNDLED_MODELS: path.join(this.dossier, "modeles"),
          ...(this.options.env || {}),
        },
        journal: path.join(this.dossier, "moteur.log"),
        cwd: this.dossier,
      });
      this.moteur.demarrer();
      try {
        await this.attendrePret();
        return;
      } catch (e) {
        // The free port picked was taken by another program before the engine bound it: the
        // engine said so and stopped; another port is picked.
        const pris = !this.moteur.enVie() && /web impossible[^\n]*(already in use|déjà utilisée)/.test(this.moteur.sortie);
        if (portDonne || essai >= 3 || !pris) throw e;
        this.port = null;
      }
    }
  }

  async attendrePret(delai_s = 60) {
    const fin = Date.now() + delai_s * 1000;
    let dernier = null;
    const attendues = this.options.attendreCameras === false ? [] : this.cameras.map((c) => c.id);
    while (Date.now() < fin) {
      if (!this.moteur.enVie()) throw new Error("le moteur s'est arrêté (" + this.moteur.code + ") :\n" + this.moteur.sortie.slice(-4000));
      try {
        const r = await this.api("/api/state");
        if (r.ok) {
          dernier = await r.json();
          const cams = (dernier.studio && dernier.studio.cameras) || [];
          const enLigne = attendues.every((id) => cams.some((c) => c.id === id && c.state === "online"));
          if (dernier.status !== "demarrage" && enLigne) return dernier;
        }
      } catch (e) {
        // not listening yet
      }
      await pause(100);
    }
    throw new Error("moteur pas prêt en " + delai_s + " s ; dernier état : " + JSON.stringify(dernier && dernier.studio) + "\n" + this.moteur.sortie.slice(-4000));
  }

  // A request to the engine with the key (never through the page).
  api(chemin, options = {}) {
    return fetch(this.url(chemin), { ...options, headers: { Authorization: "Bearer " + this.cle, ...(options.headers || {}) } });
  }

  async etat() {
    const r = await this.api("/api/state");
    return r.json();
  }

  // Command objects sent over /ws from node, as the page sends them (Node 20 has no WebSocket
  // client: the handshake and one masked text frame per command, written by hand).
  async commande(...objets) {
    const http = require("http");
    const socket = await new Promise((ok, ko) => {
      const req = http.request({
        host: "127.0.0.1",
        port: this.port,
        path: "/ws",
        headers: {
          Connection: "Upgrade",
          Upgrade: "websocket",
          "Sec-WebSocket-Version": "13",
          "Sec-WebSocket-Key": crypto.randomBytes(16).toString("base64"),
          Authorization: "Bearer " + this.cle,
        },
      });
      req.on("upgrade", (rep, sock) => ok(sock));
      req.on("response", (rep) => ko(new Error("/ws refusé : " + rep.statusCode)));
      req.on("error", ko);
      req.end();
    });
    socket.on("data", () => {});
    const trame = (code, charge) => {
      const masque = crypto.randomBytes(4);
      const n = charge.length;
      const tete = n < 126 ? Buffer.from([0x80 | code, 0x80 | n]) : n < 65536 ? Buffer.from([0x80 | code, 0x80 | 126, n >> 8, n & 255]) : null;
      if (!tete) throw new Error("commande trop longue");
      const corps = Buffer.from(charge.map((o, i) => o ^ masque[i % 4]));
      return Buffer.concat([tete, masque, corps]);
    };
    for (const o of objets) socket.write(trame(0x1, [...Buffer.from(JSON.stringify(o))]));
    socket.write(trame(0x8, [0x03, 0xe8]));
    await new Promise((ok) => {
      socket.on("close", ok);
      setTimeout(() => {
        socket.destroy();
        ok();
      }, 2000);
    });
  }

  journal() {
    try {
      return fs.readFileSync(path.join(this.donnees, "logs", "vistrel.log"), "utf8");
    } catch (e) {
      return "";
    }
  }

  async arreter() {
    if (this.moteur) await this.moteur.arreter();
  }

  async redemarrer() {
    await this.arreter();
    this.moteur.demarrer();
    await this.attendrePret();
  }

  async fermer() {
    await this.arreter();
    for (const p of Object.values(this.processus).reverse()) await p.arreter(5);
    if (this.installationRacine) fs.rmSync(this.installationRacine, { recursive: true, force: true });
    if (!process.env.VISTREL_PAGE_GARDER) fs.rmSync(this.dossier, { recursive: true, force: true });
  }

  // ---- the page side

  // Logs in with the key on /login, lands on the operator's page and waits for its first record.
  async connecter(page, suite = "/") {
    // A page still open on an engine that restarted sends itself to the login on its own, which
    // would interrupt the navigation below: it is closed first. Its own navigation may interrupt
    // that closing, and what is left of the two the login's navigation after it: both are taken
    // again; once the page is blank, nothing of it runs any more.
    // The navigation that interrupted one is let finish before the next try, which would
    // otherwise be interrupted by it in turn.
    const connexion = this.url("/login" + (suite !== "/" ? "?suite=" + encodeURIComponent(suite) : ""));
    const interruptions = [];
    for (let essai = 0; ; ++essai) {
      try {
        if (page.url() !== "about:blank") await page.goto("about:blank");
        await page.goto(connexion);
        break;
      } catch (e) {
        const texte = String(e && e.message);
        if (!/interrupted by another navigation/.test(texte)) throw e;
        interruptions.push(page.url() + " : " + texte.split("\n")[0]);
        if (essai >= 5) throw new Error("connexion interrompue à chaque essai :\n" + interruptions.join("\n"));
        const cible = /another navigation to "([^"]+)"/.exec(texte);
        if (cible) await page.waitForURL(cible[1], { timeout: 5000 }).catch(() => {});
      }
    }
    await page.fill("#cle", this.cle);
    await Promise.all([page.waitForURL(this.url(suite)), page.click("button[type=submit]")]);
    if (suite === "/") await this.attendreRecord(page, (r) => !!r && !!r.studio);
  }

  record(page) {
    return page.evaluate(() => (window.vistrel && window.vistrel.lien.record) || null);
  }

  // Waits until predicat(record) holds in the page; the record it held for.
  async attendreRecord(page, predicat, delai_ms = 20000) {
    const fin = Date.now() + delai_ms;
    let r = null;
    while (Date.now() < fin) {
      r = await this.record(page);
      try {
        if (r && predicat(r)) return r;
      } catch (e) {
        // a record without the members yet
      }
      await pause(50);
    }
    throw new Error("télémétrie attendue en vain ; dernière : " + JSON.stringify(r && r.studio).slice(0, 2000));
  }
}

// One engine for the test file (or the describe block) it is called in.
function moteurPartage(options = {}) {
  const m = new Moteur(options);
  base.beforeAll(async () => {
    base.setTimeout(120000);
    await m.demarrer();
  });
  base.afterAll(async () => {
    base.setTimeout(60000);
    await m.fermer();
  });
  return m;
}

// The average colour of a region of a picture element in the page (an <img> or <video>),
// region in fractions of the picture; null while it has no picture.
async function couleurDe(page, selecteur, region = { x: 0.25, y: 0.25, l: 0.5, h: 0.5 }) {
  return page.evaluate(({ selecteur, region }) => {
    const medias = [...document.querySelectorAll(selecteur)].filter((m) => !m.hidden);
    const m = medias[0];
    if (!m) return null;
    const w = m.videoWidth || m.naturalWidth;
    const h = m.videoHeight || m.naturalHeight;
    if (!w || !h) return null;
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(m, 0, 0, w, h);
    const x = Math.floor(region.x * w), y = Math.floor(region.y * h);
    const d = ctx.getImageData(x, y, Math.max(1, Math.floor(region.l * w)), Math.max(1, Math.floor(region.h * h))).data;
    let r = 0, g = 0, b = 0;
    const n = d.length / 4;
    for (let i = 0; i < d.length; i += 4) {
      r += d[i];
      g += d[i + 1];
      b += d[i + 2];
    }
    return { r: Math.round(r / n), g: Math.round(g / n), b: Math.round(b / n) };
  }, { selecteur, region });
}

// The programme monitor's picture, as the operator sees it.
function couleurProgramme(page, region) {
  return couleurDe(page, "#programme .image-camera__media", region);
}

// The dominant primary of a colour: "rouge", "vert", "bleu", or null when none stands out.
function primaire(c) {
  if (!c) return null;
  const { r, g, b } = c;
  if (r > 150 && g < 90 && b < 90) return "rouge";
  if (g > 150 && r < 90 && b < 90) return "vert";
  if (b > 150 && r < 90 && g < 90) return "bleu";
  return null;
}

// `page` with the console's errors collected (erreursConsole) and a screenshot at the end.
const test = base.extend({
  erreursConsole: async ({}, use) => {
    await use([]);
  },
  page: async ({ page, erreursConsole }, use, info) => {
    page.on("console", (m) => {
      if (m.type() === "error") erreursConsole.push(m.text() + (m.location() && m.location().url ? " (" + m.location().url + ")" : ""));
    });
    page.on("pageerror", (e) => erreursConsole.push(String(e)));
    await use(page);
    const nom = (path.basename(info.file, ".test.js") + "-" + info.title).replace(/[^\p{L}\p{N}_-]+/gu, "_").slice(0, 120);
    // A failure keeps its own screenshot (a run again after it would replace the other) and
    // prints the end of the page's log, where the engine says what it did.
    const echec = info.status !== info.expectedStatus;
    try {
      await page.screenshot({ path: path.join(dossierArtefacts(), nom + (echec ? "-echec" : "") + ".png") });
      if (echec) {
        const lignes = await page.locator("#journal-lignes").innerText({ timeout: 2000 });
        console.log("---- journal de la page (fin) ----\n" + lignes.split("\n").slice(-40).join("\n"));
      }
    } catch (e) {
      // the page is gone: nothing to keep
    }
  },
});

// Waits until the programme picture reads as `couleur` (primaire's name); the colour last seen.
async function attendreProgramme(page, couleur, delai_ms = 20000) {
  const fin = Date.now() + delai_ms;
  let c = null;
  while (Date.now() < fin) {
    c = await couleurProgramme(page);
    if (primaire(c) === couleur) return c;
    await pause(50);
  }
  throw new Error("programme " + couleur + " attendu, vu " + JSON.stringify(c));
}

// The live settings the engine saved (streaming.json of its data folder), {} while there are none.
function reglagesSauves(moteur) {
  try {
    return JSON.parse(fs.readFileSync(path.join(moteur.donnees, "streaming.json"), "utf8"));
  } catch (e) {
    return {};
  }
}

module.exports = { test, expect, Moteur, moteurPartage, reglagesSauves, Processus, portLibre, clip, pause, couleurDe, couleurProgramme, primaire, attendreProgramme };
