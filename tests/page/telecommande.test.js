// Pairing a phone from the Performances panel, the engine in the tests' own network namespaces
// (a card 10.77.0.1 beside the simulated camera's network, reached through its relay): the door
// opened on that card, the panel shows the pairing code and its QR code, the code being the one
// the engine holds.
const fs = require("fs");
const path = require("path");
const { test, expect, Moteur, Processus, portLibre } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

// The engine runs in the camera's network, reached through the camera's relay.
class MoteurEspace extends Moteur {
  programme() {
    const reel = super.programme();
    const lanceur = path.join(this.dossier, "moteur-espace.sh");
    fs.writeFileSync(lanceur, "#!/bin/sh\nexec nsenter --net=" + JSON.stringify(this.espace) + " -- " + JSON.stringify(reel) + ' "$@"\n', { mode: 0o700 });
    return lanceur;
  }
}

let camera;
let moteur;
let refus = null;

test.beforeAll(async () => {
  test.setTimeout(120000);
  const port = await portLibre();
  camera = new Processus("camera_simulee", path.join(dossierBuild(), "tests", "outils", "camera_simulee"),
    ["--espace", "--relais", String(port)], { stdin: "pipe" });
  camera.demarrer();
  const pret = await camera.attendreJson((o) => o.pret === true || "refus" in o);
  if (pret.refus) {
    refus = pret.refus;
    return;
  }
  moteur = new MoteurEspace({ cameras: [{ nom: "Rouge", couleur: "red" }],
    env: { DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/vistrel-bus" } });
  moteur.espace = pret.espace;
  moteur.port = port;
  await moteur.demarrer();
});

test.afterAll(async () => {
  test.setTimeout(60000);
  if (moteur) await moteur.fermer();
  if (camera) await camera.arreter(30);
});

test("la porte ouverte sur une carte, le panneau montre le code de jumelage et son QR", async ({ page }) => {
  test.skip(refus !== null, "espaces réseau refusés : " + refus);
  await moteur.connecter(page);
  await page.locator("#onglet-performances").click();
  // The door opened, the cards are listed: the test's one is chosen.
  await page.locator("#telecommande-reseau").check();
  const carte = page.locator("#telecommande-interface option[value='10.77.0.1']");
  await expect(carte).toHaveCount(1, { timeout: 20000 });
  await page.selectOption("#telecommande-interface", "10.77.0.1");
  await expect(page.locator("#telecommande-adresse")).toHaveText("Adresse : http://10.77.0.1:" + moteur.port + "/telecommande", { timeout: 20000 });
  const code = page.locator("#telecommande-jumelage");
  await expect(code).toHaveText(/^Code de jumelage : [A-HJKMNP-Z2-9]{8}$/, { timeout: 20000 });
  // The QR code drawn: an SVG picture with its own size.
  const qr = page.locator("#telecommande-qr");
  await expect(qr).toBeVisible();
  await expect.poll(() => qr.evaluate((i) => i.complete && i.naturalWidth > 0), { timeout: 10000 }).toBe(true);
  // The code shown is the engine's current one (asked as the PC's panel asks: it stays the same
  // until it is used or expires).
  const etat = await (await moteur.api("/api/telecommande?qr=1")).json();
  expect(etat.jumelage).toMatch(/^[A-HJKMNP-Z2-9]{8}$/);
  await expect(code).toHaveText("Code de jumelage : " + etat.jumelage);
  expect(etat.qr).toMatch(/^<svg/);
  // Closed again: neither code nor QR.
  await page.locator("#telecommande-reseau").uncheck();
  await expect(page.locator("#telecommande-adresse")).toHaveText("Télécommande fermée au réseau", { timeout: 20000 });
  await expect(code).toHaveText("");
  await expect(qr).toBeHidden();
});
