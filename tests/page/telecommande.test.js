// Pairing a phone from the Performances panel, the engine in the tests' own network namespaces
// (a card 10.77.0.1 beside the simulated camera's network, reached through its relay): the door
// opened on that card, the panel shows the pairing code and its QR code, the code being the one
// the engine holds.
const { test, expect } = require("./outils/moteur");
const { dansLeReseauDeLaCamera } = require("./outils/espace");

const espace = dansLeReseauDeLaCamera();

test("la porte ouverte sur une carte, le panneau montre le code de jumelage et son QR", async ({ page }) => {
  test.skip(espace.refus !== null, "espaces réseau refusés : " + espace.refus);
  await espace.moteur.connecter(page);
  await page.locator("#onglet-performances").click();
  // The door opened, the cards are listed: the test's one is chosen.
  await page.locator("#telecommande-reseau").check();
  const carte = page.locator("#telecommande-interface option[value='10.77.0.1']");
  await expect(carte).toHaveCount(1, { timeout: 20000 });
  await page.selectOption("#telecommande-interface", "10.77.0.1");
  await expect(page.locator("#telecommande-adresse")).toHaveText("Adresse : http://10.77.0.1:" + espace.moteur.port + "/telecommande", { timeout: 20000 });
  const code = page.locator("#telecommande-jumelage");
  await expect(code).toHaveText(/^Code de jumelage : [A-HJKMNP-Z2-9]{8}$/, { timeout: 20000 });
  // The QR code drawn: an SVG picture with its own size.
  const qr = page.locator("#telecommande-qr");
  await expect(qr).toBeVisible();
  await expect.poll(() => qr.evaluate((i) => i.complete && i.naturalWidth > 0), { timeout: 10000 }).toBe(true);
  // The code shown is the engine's current one (asked as the PC's panel asks: it stays the same
  // until it is used or expires).
  const etat = await (await espace.moteur.api("/api/telecommande?qr=1")).json();
  expect(etat.jumelage).toMatch(/^[A-HJKMNP-Z2-9]{8}$/);
  await expect(code).toHaveText("Code de jumelage : " + etat.jumelage);
  expect(etat.qr).toMatch(/^<svg/);
  // Closed again: neither code nor QR.
  await page.locator("#telecommande-reseau").uncheck();
  await expect(page.locator("#telecommande-adresse")).toHaveText("Télécommande fermée au réseau", { timeout: 20000 });
  await expect(code).toHaveText("");
  await expect(qr).toBeHidden();
});
