// The cameras the Sound panel offers: only those whose sound the engine can take (an RTSP
// address), never a file camera; a saved choice it cannot take is shown, not offered; the
// engine's refusal of a sound setting read as its own French sentence, never a class name. The
// panel's message line takes only the lines the engine marks as the sound's.
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage, Moteur, portLibre } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

const options = { cameras: [{ nom: "Fichier", couleur: "red" }], processus: [] };
test.beforeAll(async () => {
  const port = await portLibre();
  options.processus.push({ nom: "rtsp", commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
    args: [String(port), "h264", "320", "240", "25", "balle", "opus"], pret: /PRET/ });
  options.cameras.push({ nom: "Pupitre", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + port + "/essai" } });
});
const moteur = moteurPartage(options);

async function audio() {
  return (await (await moteur.api("/api/stream")).json()).audio;
}

const offertes = (page) => page.locator("#son-camera option:not([disabled])").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));

test("seule la caméra réseau est offerte, et son son s'ouvre", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await page.selectOption("#son-source", "camera");
  await expect(page.locator("#son-camera-aide")).toBeVisible();
  await expect.poll(() => offertes(page), { timeout: 15000 }).toEqual([["2", "Pupitre"]]);
  await page.selectOption("#son-camera", "2");
  await page.locator("#son-appliquer").click();
  await expect.poll(async () => { const a = await audio(); return [a.source, a.camera]; }, { timeout: 15000 }).toEqual(["camera", 2]);
  await expect(page.locator("#son-etat")).toHaveText("Source ouverte.", { timeout: 30000 });
});

test("un choix enregistré que le moteur ne peut pas prendre se lit sans s'offrir", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // As a settings file from before would hold it.
  await moteur.commande({ action: "set_audio", source: "camera", camera: 1 });
  await expect.poll(async () => (await audio()).camera, { timeout: 15000 }).toBe(1);
  await expect(page.locator("#son-camera option[value='1']")).toHaveText("Fichier (sans son possible)");
  await expect(page.locator("#son-camera option[value='1']")).toHaveJSProperty("disabled", true);
  expect(await offertes(page)).toEqual([["2", "Pupitre"]]);
  await moteur.commande({ action: "set_audio", source: "silence" });
  await expect.poll(async () => (await audio()).source, { timeout: 15000 }).toBe("silence");
});

test("un refus du moteur se lit en français, sans nom de classe", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await moteur.commande({ action: "set_audio", source: "camera", camera: 0 });
  const phrase = "Caméra du son refusée : identifiant 0 hors limites";
  await expect(page.locator("#journal-lignes")).toContainText(phrase);
  await expect(page.locator("#son-message")).toHaveText(phrase);
  // The engine log keeps the whole line, the page never shows the class.
  expect(moteur.journal()).toContain("Caméra du son refusée");
  await expect(page.locator("#journal-lignes")).not.toContainText("ValueError");
  await expect(page.locator("#journal-lignes")).not.toContainText("Commande « set_audio »");
});

test("le volet Son ne montre que les lignes du son, jamais celles d'un autre volet", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // Every text the message line takes from now on.
  await page.evaluate(() => {
    const l = document.getElementById("son-message");
    window.messagesSon = [];
    new MutationObserver(() => window.messagesSon.push(l.textContent)).observe(l, { childList: true, characterData: true, subtree: true });
  });
  const journal = page.locator("#journal-lignes");
  // "Personne désignée" holds "son" (per-son-ne): the People panel's line, not the sound's.
  await moteur.commande({ action: "designer_piste", track_id: 1 });
  await expect(journal).toContainText("Personne désignée : #1");
  const refus = "Périphérique audio refusé : index -1";
  await moteur.commande({ action: "set_audio", source: "peripherique", peripherique: -1 });
  await expect(page.locator("#son-message")).toContainText(refus);
  await moteur.commande({ action: "designer_piste", track_id: 2 });
  await expect(journal).toContainText("Personne désignée : #2");
  await expect(page.locator("#son-message")).toContainText(refus);
  const vus = await page.evaluate(() => window.messagesSon);
  expect(vus.filter((t) => t.includes("Personne désignée"))).toEqual([]);
  expect(vus.some((t) => t.includes(refus))).toBe(true);
});

// The configuration's own camera (id −1, in no book) on an RTSP address: offered, and taken.
test.describe("la caméra de la configuration", () => {
  class MoteurConfiguration extends Moteur {
    configuration() {
      const chemin = super.configuration();
      const texte = fs.readFileSync(chemin, "utf8").replace("video:\n  source: file\n  autostart: false\n",
        "video:\n  source: rtsp\n  url: " + this.adresseRtsp + "\n  autostart: true\n");
      fs.writeFileSync(chemin, texte);
      return chemin;
    }
  }
  const m = new MoteurConfiguration({ cameras: [], processus: [] });
  test.beforeAll(async () => {
    test.setTimeout(120000);
    const port = await portLibre();
    m.options.processus.push({ nom: "rtsp", commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
      args: [String(port), "h264", "320", "240", "25", "balle", "opus"], pret: /PRET/ });
    m.adresseRtsp = "rtsp://127.0.0.1:" + port + "/essai";
    await m.demarrer();
  });
  test.afterAll(async () => {
    await m.fermer();
  });

  test("la caméra réseau de la configuration est offerte et son son s'ouvre", async ({ page }) => {
    await m.connecter(page);
    await m.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === -1 && c.state === "online"), 30000);
    await page.locator("#onglet-son").click();
    await page.selectOption("#son-source", "camera");
    await expect.poll(() => offertes(page), { timeout: 15000 }).toEqual([["-1", "Caméra réseau (" + m.adresseRtsp + ")"]]);
    await page.locator("#son-appliquer").click();
    await expect.poll(async () => {
      const a = (await (await m.api("/api/stream")).json()).audio;
      return [a.source, a.camera];
    }, { timeout: 15000 }).toEqual(["camera", -1]);
    await expect(page.locator("#son-etat")).toHaveText("Source ouverte.", { timeout: 30000 });
  });
});
