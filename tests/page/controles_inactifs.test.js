// Controls that cannot act are greyed, from what the engine says of the camera: a file camera
// has no settable video format and no motors, so its format fields, "Appliquer le format",
// "Point près", "Point loin" and "Stop" are disabled and send nothing; a motorised camera's stop
// button is enabled, its focus buttons only where its imaging offers a focus, and a settable
// format enables its fields. The motors are ready only once a position read answered, and not
// known with the link cut. A camera chosen in the menu is acted on once the engine tunes it.
const { test, expect, moteurPartage } = require("./outils/moteur");
const { CameraSimulee } = require("./outils/camera_simulee");

// The simulated motorised camera (it stops when its stdin closes).
const camera = new CameraSimulee();

const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const pret = await camera.demarrer();
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Fichier", couleur: "red" }, { nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
    await m.preparerCameras();
  },
});
test.afterAll(() => camera.arreter());

test.use({ viewport: { width: 1366, height: 768 } });

const FORMAT = ["#camera-vformat-largeur", "#camera-vformat-hauteur", "#camera-vformat-cadence", "#camera-vformat-debit", "#camera-vformat-appliquer"];
const MOTEURS = ["#camera-map-pres", "#camera-map-loin", "#camera-stop"];
const MISE_AU_POINT = ["#camera-map-pres", "#camera-map-loin"];

// The actions the page sends from now on, kept in the page (window.commandes: with their members).
async function ecouterEnvois(page) {
  await page.evaluate(() => {
    const lien = window.vistrel.lien;
    window.envois = [];
    window.commandes = [];
    const envoyer = lien.envoyer.bind(lien);
    lien.envoyer = (action, membres) => {
      window.envois.push(action);
      window.commandes.push({ action, ...membres });
      return envoyer(action, membres);
    };
  });
}

async function regler(page, id) {
  await page.evaluate((id) => window.vistrel.lien.envoyer("studio_select", { camera_id: id }), id);
  await moteur.attendreRecord(page, (r) => r.studio.selected === id);
}

test("une caméra fichier n'offre ni format vidéo ni mise au point ni arrêt des moteurs", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await regler(page, 1);
  await expect(page.locator("#camera-vformat")).toContainText("Format vidéo non réglable", { timeout: 20000 });
  for (const s of FORMAT) await expect(page.locator(s), s).toBeDisabled();
  await expect(page.locator("#camera-moteurs")).toContainText("Fichier : sans moteurs");
  for (const s of MOTEURS) await expect(page.locator(s), s).toBeDisabled();

  // Pressed all the same, they send nothing.
  await ecouterEnvois(page);
  for (const s of ["#camera-map-pres", "#camera-map-loin"]) {
    await page.locator(s).dispatchEvent("pointerdown", { button: 0, pointerId: 7, isPrimary: true });
    await page.locator(s).dispatchEvent("pointerup", { button: 0, pointerId: 7, isPrimary: true });
  }
  await page.locator("#camera-stop").evaluate((b) => b.click());
  await page.locator("#camera-vformat-appliquer").evaluate((b) => b.click());
  expect(await page.evaluate(() => window.envois)).toEqual([]);
});

test("une caméra motorisée offre l'arrêt, la mise au point si son image en a une, un format réglable ses champs", async ({ page }) => {
  // The position reads held unanswered until the test lets them through.
  const tenues = [];
  let tenir = true;
  await page.route("**/api/position*", (route) => (tenir ? tenues.push(route) : route.continue()));
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await regler(page, 2);
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 2 && c.has_ptz), 40000);
  await expect.poll(() => tenues.length).toBeGreaterThan(0);
  await expect(page.locator("#camera-moteurs")).toHaveText("Tribune : moteurs en attente de réponse");
  tenir = false;
  for (const r of tenues.splice(0)) await r.continue();
  await expect(page.locator("#camera-moteurs")).toContainText("Tribune : moteurs prêts", { timeout: 20000 });
  await expect(page.locator("#camera-stop")).toBeEnabled();
  // The simulated camera's imaging has settings and an automatic focus, but no focus move to
  // offer: its orders would fail.
  await expect(page.locator("#camera-image-brightness")).toBeVisible({ timeout: 20000 });
  for (const s of MISE_AU_POINT) await expect(page.locator(s), s).toBeDisabled();

  // The link cut: nothing is known of the motors any more.
  await page.evaluate(() => {
    window.vraiWebSocket = window.WebSocket;
    window.WebSocket = function WebSocketCoupe() { throw new Error("liaison coupée"); };
    window.vistrel.lien.ws.close();
  });
  await expect(page.locator("#camera-moteurs")).toHaveText("Tribune : état des moteurs inconnu");
  await page.evaluate(() => { window.WebSocket = window.vraiWebSocket; });
  await expect(page.locator("#camera-moteurs")).toContainText("Tribune : moteurs prêts", { timeout: 20000 });

  // The engine's answers for a camera whose encoder is reachable and whose lens has a focus, as
  // the routes give them.
  await page.route("**/api/vformat", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ available: true, camera: "Tribune", width: 1280, height: 720, fps: 25, bitrate: 2048 }),
  }));
  await page.route("**/api/image", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ available: true, camera_id: 2, camera: "Tribune", focus_mode: "AUTO", focus: true }),
  }));
  await regler(page, 1);
  await expect(page.locator("#camera-moteurs")).toContainText("Fichier : sans moteurs");
  for (const s of MISE_AU_POINT) await expect(page.locator(s), s).toBeDisabled();
  await regler(page, 2);
  for (const s of FORMAT) await expect(page.locator(s), s).toBeEnabled({ timeout: 20000 });
  await expect(page.locator("#camera-vformat-largeur")).toHaveValue("1280");
  for (const s of MOTEURS) await expect(page.locator(s), s).toBeEnabled({ timeout: 20000 });
});

test("une caméra choisie dans le menu reçoit les commandes une fois réglée par le moteur, jamais la précédente", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await regler(page, 2);
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 2 && c.has_ptz), 40000);
  await ecouterEnvois(page);
  // The menu's choice, then at once a role, a pad move, a zoom and a focus, as hands do.
  const attente = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const choix = $("camera-choix");
    choix.value = "1";
    choix.dispatchEvent(new Event("change"));
    const role = $("camera-role");
    role.value = "fixe";
    role.dispatchEvent(new Event("change"));
    for (const id of ["camera-pad", "camera-zoom-plus", "camera-map-pres"]) {
      const opts = { button: 0, pointerId: 9, isPrimary: true, bubbles: true, clientX: 1, clientY: 1 };
      $(id).dispatchEvent(new PointerEvent("pointerdown", opts));
      $(id).dispatchEvent(new PointerEvent("pointerup", opts));
    }
    // Read in the same turn as the gestures: a record read after them (the engine has tuned the
    // camera) lets the page ask for the new camera's detail, which is no gesture's.
    const commandes = window.commandes.filter((c) => "camera_id" in c || c.action.startsWith("focus"));
    return { menu: choix.value, grise: $("camera-pad").closest("section").inert, texte: ($("camera-attente") || {}).textContent, commandes };
  });
  // What acts on a camera: the choice only, nothing to the camera tuned before.
  expect(attente).toEqual({
    menu: "1", grise: true, texte: "changement de caméra en cours…",
    commandes: [{ action: "studio_select", camera_id: 1 }],
  });

  await moteur.attendreRecord(page, (r) => r.studio.selected === 1);
  await expect(page.locator("#camera-attente")).toHaveText("");
  await expect(page.locator("#camera-choix")).toHaveValue("1");
  await page.locator("#camera-role").selectOption("fixe");
  await expect(page.locator("#journal-lignes li", { hasText: "Rôle de la caméra « Fichier » : Fixe" })).toHaveCount(1);
  const roles = (await page.evaluate(() => window.commandes)).filter((c) => c.action === "set_camera_role");
  expect(roles.map((c) => c.camera_id)).toEqual([1]);
  // The camera that was tuned before kept its role.
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 2 && c.role === "ptz"));
});
