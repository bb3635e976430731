// Cameras that fail as cameras do, the page on the Camera panel: a network camera that plays, one
// whose address refuses every connection, and the simulated motorised camera stopped dead
// (SIGSTOP) while it is tuned. The motor line says the time limit in French, and neither the page
// log nor the Journal tab shows the libraries' own words: no time-out of the HTTP library, no
// system error number, no FFmpeg line ("[tcp @ 0x…] … Connection refused").
const { test, expect, moteurPartage, portLibre } = require("./outils/moteur");
const { CameraSimulee } = require("./outils/camera_simulee");

const camera = new CameraSimulee();
const moteur = moteurPartage({
  cameras: [],
  attendreCameras: false,
  preparer: async (m) => {
    const pret = await camera.demarrer();
    const ferme = await portLibre();
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [
      { nom: "Réseau", rtsp: { motif: "balle", largeur: 320, hauteur: 240, cadence: 25 } },
      { nom: "Panne", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + ferme + "/live" } },
      { nom: "PTZ simulée", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" },
    ];
    await m.preparerCameras();
  },
});
test.afterAll(() => {
  try {
    process.kill(camera.enfant.pid, "SIGCONT");
  } catch (e) {
    // already gone
  }
  camera.arreter();
});

const MOTS = ["Timeout was reached", "délai dépassé", "[Errno", "@ 0x", "Connection refused", "Detail technique"];
const fautes = (texte) => MOTS.filter((m) => texte.includes(m));

test("une caméra refusée et une caméra arrêtée sont dites en français, sans les mots des bibliothèques", async ({ page }) => {
  test.setTimeout(180000);
  await moteur.connecter(page);
  await moteur.attendreRecord(page, (r) => [1, 3].every((id) => r.studio.cameras.some((c) => c.id === id && c.state === "online")), 40000);
  await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 3 }));
  await moteur.attendreRecord(page, (r) => r.studio.selected === 3 && r.studio.cameras.some((c) => c.id === 3 && c.has_ptz), 40000);
  await page.click("#onglet-camera");
  const moteurs = page.locator("#camera-moteurs");
  await expect(moteurs).toContainText("PTZ simulée", { timeout: 20000 });

  // The camera stops dead: its motors, its stream and its image settings no longer answer.
  process.kill(camera.enfant.pid, "SIGSTOP");
  await expect(moteurs).toContainText("PTZ simulée : moteurs en défaut — la caméra ne répond pas dans le délai (4 s)", { timeout: 40000 });
  expect(fautes(await moteurs.innerText())).toEqual([]);

  // Every failure said: the refused camera's openings, the stopped camera's stream lost and its
  // reconnections failing.
  await page.locator("#onglet-journal").click();
  const fil = page.locator("#journal-fil");
  await expect(fil).toContainText("Caméra Panne injoignable : Impossible d'ouvrir le flux RTSP : connexion refusée", { timeout: 30000 });
  await expect(fil).toContainText("RTSP perdu (la caméra ne répond pas)", { timeout: 30000 });
  await expect(fil).toContainText("Reconnexion échouée : Impossible d'ouvrir le flux RTSP : la caméra ne répond pas (PTZ simulée)", { timeout: 60000 });

  const journal = await fil.innerText();
  expect(fautes(journal), journal).toEqual([]);
  const journalPage = await page.locator("#journal-lignes").innerText();
  expect(fautes(journalPage), journalPage).toEqual([]);
});
