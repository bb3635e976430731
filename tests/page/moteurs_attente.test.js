// A camera whose position reads never answer (the simulated camera's GetStatus held): the Camera
// panel's motor line says the motors wait for an answer, never that they are ready, until a read
// answers with a position. The engine's answer from before the motors connected ("caméra fixe —
// pas de moteurs") is the camera without motors, no reply of its motors.
const { test, expect, moteurPartage } = require("./outils/moteur");
const { CameraSimulee } = require("./outils/camera_simulee");

// The simulated motorised camera (it stops when its stdin closes), declared without motors at
// first: its motors connect when the operator declares it motorised.
const camera = new CameraSimulee();

const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const pret = await camera.demarrer();
    await camera.tenir("GetStatus");
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "fixe", role_confirme: true }];
    await m.preparerCameras();
  },
});
test.afterAll(() => camera.arreter());

test("les moteurs attendent la première position lue, jamais « prêts » avant", async ({ page }) => {
  test.setTimeout(120000);
  const reponses = [];
  page.on("response", async (r) => {
    if (!r.url().includes("/api/position")) return;
    try {
      reponses.push(await r.json());
    } catch (e) {
      // a read the page gave up
    }
  });
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
  await moteur.attendreRecord(page, (r) => r.studio.selected === 1);
  const ligne = page.locator("#camera-moteurs");

  // No motors: the engine answers the read at once, and the line says the camera has none.
  await expect.poll(() => reponses.some((p) => p.available === false && p.reason === "caméra fixe — pas de moteurs"),
    { timeout: 20000 }).toBe(true);
  await expect(ligne).toHaveText("Tribune : sans moteurs");

  // Every text the line takes from now on.
  await page.evaluate(() => {
    const l = document.getElementById("camera-moteurs");
    window.lignesMoteurs = [];
    new MutationObserver(() => window.lignesMoteurs.push(l.textContent)).observe(l, { childList: true, characterData: true, subtree: true });
  });
  await page.selectOption("#camera-role", "ptz");
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
  await expect(ligne).toHaveText("Tribune : moteurs en attente de réponse");
  // The reads go unanswered until the engine's time limit says the motors fail.
  await expect(ligne).toContainText("Tribune : moteurs en défaut", { timeout: 30000 });
  expect(reponses.some((p) => p.available === true)).toBe(false);
  const avant = await page.evaluate(() => window.lignesMoteurs);
  expect(avant).toContain("Tribune : moteurs en attente de réponse");
  expect(avant.filter((t) => t.includes("prêts"))).toEqual([]);

  // The camera answers again: its position is read, the motors are ready.
  await camera.lacher("GetStatus");
  await expect(ligne).toHaveText("Tribune : moteurs prêts", { timeout: 30000 });
  // The page may read the answer before this test's own reading of it is done.
  await expect.poll(() => reponses.some((p) => p.available === true), { timeout: 10000 }).toBe(true);
});
