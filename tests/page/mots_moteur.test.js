// The bundled configuration on Linux, as a new user starts it: the demonstration clip, no camera
// book, a transition chosen in the menu and a recording started and stopped. Neither the page
// log nor the Journal tab shows a system error number, an error's kind, an absent value's engine
// word, a hardware encoder's library name, another platform's name or the Mac's wake command,
// nor a transition's or an image setting's engine key.
const fs = require("fs");
const path = require("path");
const { test, expect, Moteur, clip } = require("./outils/moteur");
const { SOURCE } = require("./outils/chemins");

// config.yaml of the checkout, on the test's own port; the clip it names is made in the engine's
// working folder, as scripts/demarrer.sh makes it in the checkout.
class MoteurLivre extends Moteur {
  configuration() {
    const texte = fs.readFileSync(path.join(SOURCE, "config.yaml"), "utf8").replace(/^  port: \d+$/m, "  port: " + this.port);
    const chemin = path.join(this.dossier, "config.yaml");
    fs.writeFileSync(chemin, texte);
    return chemin;
  }
}

const moteur = new MoteurLivre({
  cameras: [],
  preparer: async (m) => {
    fs.rmSync(path.join(m.donnees, "cameras.json"), { force: true });
    fs.mkdirSync(path.join(m.dossier, "assets"), { recursive: true });
    clip(path.join(m.dossier, "assets", "demo.mp4"), "testsrc2", { largeur: 640, hauteur: 360, duree: 4 });
  },
});
test.beforeAll(async () => {
  test.setTimeout(120000);
  await moteur.demarrer();
});
test.afterAll(async () => {
  test.setTimeout(60000);
  await moteur.fermer();
});

const CLES = ["cut", "mix", "dip", "brightness", "contrast", "saturation", "sharpness", "exposure_time", "exposure_mode",
  "focus_mode", "backlight", "wdr", "ircut"];

function fautes(texte) {
  const f = [];
  for (const m of texte.matchAll(/\[Errno[^\]]*\]|nvenc|caffeinate|\bMac\b|macOS|Electron|\bNone\b|\b[A-Z][A-Za-z]*Error\b/g))
    f.push("« " + m[0] + " »");
  for (const m of texte.matchAll(new RegExp("\\b(" + CLES.join("|") + ")\\b", "g"))) f.push("clé « " + m[0] + " »");
  return f;
}

test("le journal de la page et l'onglet Journal parlent la langue de l'opérateur", async ({ page }) => {
  await moteur.connecter(page);
  const lignes = page.locator("#journal-lignes");

  await page.selectOption("#transition-genre", "mix");
  await page.fill("#transition-duree", "1500");
  await page.locator("#transition-duree").dispatchEvent("change");
  await expect(lignes).toContainText("Transition : Fondu 1500 ms", { timeout: 15000 });
  await page.selectOption("#transition-genre", "cut");
  await expect(lignes).toContainText("Transition : Coupe 1500 ms", { timeout: 15000 });

  // A recording: the live encoder tries the hardware encoders, the machine is kept awake.
  const dossier = path.join(moteur.dossier, "enregistrements");
  fs.mkdirSync(dossier, { recursive: true });
  await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
  await expect(lignes).toContainText("Diffusion démarrée", { timeout: 60000 });
  await moteur.commande({ action: "stop_stream" });
  await expect(lignes).toContainText("Diffusion arrêtée", { timeout: 30000 });

  const journalPage = await lignes.innerText();
  expect(fautes(journalPage), journalPage).toEqual([]);

  await page.locator("#onglet-journal").click();
  const fil = page.locator("#journal-fil");
  await expect(fil).toContainText("Diffusion arrêtée", { timeout: 20000 });
  const journal = await fil.innerText();
  expect(fautes(journal), journal).toEqual([]);
});
