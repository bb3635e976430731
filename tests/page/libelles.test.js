// What the generic blocks of the page read, over the simulated motorised camera: the camera's
// position, the performances and the network gauge, the camera book's role line. Every field
// has a French label (and its unit where it has one), a list is drawn as a list, and no engine
// key (a word with an underscore, or available, reason, calibrated, size, trace) nor any JSON
// bracket shows.
const { spawn } = require("child_process");
const path = require("path");
const { test, expect, moteurPartage, pause } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");
const { lieAuParent } = require("./outils/enfant");

const OUTILS = path.join(dossierBuild(), "tests", "outils");

// The simulated camera (it stops when its stdin closes), up once it printed its ready line.
const camera = {
  demarrer() {
    this.enfant = spawn(...lieAuParent(path.join(OUTILS, "camera_simulee"), ["--personne", "0"]), { stdio: ["pipe", "pipe", "inherit"] });
    let reste = "";
    return new Promise((ok, echec) => {
      const minuterie = setTimeout(() => echec(new Error("la caméra simulée ne s'est pas annoncée")), 20000);
      this.enfant.stdout.on("data", (d) => {
        reste += d.toString();
        let i;
        while ((i = reste.indexOf("\n")) >= 0) {
          const l = reste.slice(0, i);
          reste = reste.slice(i + 1);
          try {
            const j = JSON.parse(l);
            if (j.pret) {
              clearTimeout(minuterie);
              ok(j);
            }
          } catch (e) {
            // not a report
          }
        }
      });
    });
  },
  arreter() {
    if (!this.enfant) return;
    this.enfant.stdin.end();
    this.enfant.kill("SIGTERM");
  },
};

const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const pret = await camera.demarrer();
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
    await m.preparerCameras();
  },
});
test.afterAll(() => camera.arreter());

// What of a text an operator should never read: the engine's keys and JSON.
function fautes(texte) {
  const f = [];
  for (const m of texte.matchAll(/[\p{L}\p{N}]+_[\p{L}\p{N}_]+/gu)) f.push("clé brute « " + m[0] + " »");
  for (const m of texte.matchAll(/\b(available|reason|calibrated|size|trace|moving|speed|raison|true|false|null)\b/g)) f.push("mot du moteur « " + m[0] + " »");
  for (const m of texte.matchAll(/[[\]{}]/g)) f.push("crochet « " + m[0] + " »");
  return f;
}

// The <dd> (or value) next to a label, in a block of <dt>/<dd> or of perf__ligne rows.
async function valeurDe(bloc, etiquette) {
  return bloc.evaluate((b, e) => {
    for (const dt of b.querySelectorAll("dt")) if (dt.textContent.trim() === e) return dt.nextElementSibling.textContent.trim();
    for (const l of b.querySelectorAll(".perf__ligne")) {
      const n = l.querySelector(".perf__nom");
      if (n && n.textContent.trim() === e) return l.querySelector(".perf__valeur").textContent.trim();
    }
    return null;
  }, etiquette);
}

test("la position de la caméra se lit en français, avec ses unités et ses listes", async ({ page }) => {
  await moteur.connecter(page);
  await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
  await moteur.attendreRecord(page, (r) => r.studio.selected === 1 && r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
  // A speed order, so the trace has something to list.
  await page.evaluate(() => window.vistrel.lien.envoyer("camera_ptz", { camera_id: 1, kind: "move", pan: 0.5, tilt: 0 }));
  await pause(300);
  await page.evaluate(() => window.vistrel.lien.envoyer("camera_ptz", { camera_id: 1, kind: "stop" }));
  await expect.poll(async () => ((await (await moteur.api("/api/position?camera_id=1")).json()).trace || []).length, { timeout: 15000 }).toBeGreaterThan(0);

  await page.click("#onglet-camera");
  const position = page.locator("#camera-position");
  await expect(position).toContainText("Champ horizontal", { timeout: 20000 });
  await expect(position.locator("li").first()).toContainText(/il y a [\d.]+ s : pan -?[\d.]+ % · tilt -?[\d.]+ %/, { timeout: 20000 });
  await position.scrollIntoViewIfNeeded();
  const texte = await position.innerText();
  expect(fautes(texte), texte).toEqual([]);
  expect(await valeurDe(position, "Disponible")).toBe("oui");
  expect(await valeurDe(position, "Rôle")).toBe("PTZ");
  expect(await valeurDe(position, "Champ horizontal")).toMatch(/^[\d.]+ °$/);
  expect(await valeurDe(position, "Position du pan")).toMatch(/^-?[\d.]+ °$/);
  expect(await valeurDe(position, "Vitesses étalonnées")).toBe("non");
  expect(await valeurDe(position, "Durée de la lecture")).toMatch(/^[\d.]+ ms$/);
  // The video format and the identity summary go through the same renderer.
  for (const id of ["#camera-vformat", "#camera-analyse"]) {
    const t = await page.locator(id).innerText();
    expect(fautes(t), id + " : " + t).toEqual([]);
  }
});

test("les performances et le réseau se lisent en français, avec leurs unités", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-performances");
  const perf = page.locator("#performances-mesures");
  await expect(perf).toContainText("Taille de l'image", { timeout: 20000 });
  // The second read has the machine's processor share (the first has nothing to compare).
  await expect.poll(() => valeurDe(perf, "Processeur de la machine"), { timeout: 20000 }).toMatch(/^[\d.]+ %$/);
  await perf.scrollIntoViewIfNeeded();
  const texte = await perf.innerText();
  expect(fautes(texte), texte).toEqual([]);
  expect(await valeurDe(perf, "Taille de l'image")).toMatch(/^\d+ × \d+ px$/);
  expect(await valeurDe(perf, "Mémoire du moteur")).toMatch(/^[\d.]+ Mo$/);
  expect(await valeurDe(perf, "Conversions évitées")).toMatch(/^\d+ images$/);
  // The camera on air converts every picture (0: no cap), said in words, never as "0 i/s".
  const cameras = (await (await moteur.api("/api/performance")).json()).cameras;
  expect(cameras.map((c) => c.conversion_fps)).toEqual([0]);
  expect(await valeurDe(perf, "Cadence après conversion")).toBe("sans limite");
  // No reason line when the engine gives none.
  const systeme = (await (await moteur.api("/api/performance")).json()).systeme;
  expect(systeme.raison).toBe("");
  const raisonsMachine = await perf.evaluate((b) => {
    const titre = [...b.querySelectorAll(".perf__titre")].find((h) => h.textContent.trim() === "Machine");
    return [...titre.parentElement.children].filter((l) => l.matches(".perf__ligne") && l.querySelector(".perf__nom").textContent.trim() === "Raison").length;
  });
  expect(raisonsMachine).toBe(0);
  const reseau = page.locator("#performances-reseau");
  await expect(reseau).toContainText("Seuils d'alerte");
  const t = await reseau.innerText();
  expect(fautes(t), t).toEqual([]);
  expect(await valeurDe(reseau, "Haut")).toMatch(/^[\d.]+ %$/);
});

test("le carnet des sources nomme le rôle comme les tuiles", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-sources");
  const role = page.locator(".sources__camera .sources__role").first();
  await expect(role).toHaveText("Rôle : PTZ", { timeout: 20000 });
  await expect(page.locator(".tuile__role").first()).toHaveText("PTZ");
});
