// The sound panel on a machine whose sound library never answers: its ALSA configuration names a
// capture device reading a FIFO nobody writes, whose opening holds every initialisation of the
// library while it lists the devices, and no sound server runs. The panel says what the rest of
// the page says, that the library does not answer, of the source and of the list alike, never
// that an input holds the sound nor that the machine has none; the headphones, turned on, say
// on their own line why they do not play.
const { test, expect, moteurPartage } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");

const maison = fs.mkdtempSync(path.join(os.tmpdir(), "page-son-muette-"));
const fifo = path.join(maison, "personne_n_ecrit");
execFileSync("mkfifo", ["-m", "600", fifo]);
fs.writeFileSync(path.join(maison, ".asoundrc"),
  'pcm.bouchon { type file; slave.pcm "null"; file "/dev/null"; infile "' + fifo + '"; format "raw" }\n');
fs.writeFileSync(path.join(maison, "client.conf"), "autospawn = no\n");

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }],
  env: {
    HOME: maison,
    XDG_RUNTIME_DIR: maison,
    PULSE_CLIENTCONFIG: path.join(maison, "client.conf"),
    PULSE_SERVER: "unix:" + path.join(maison, "aucun_serveur"),
  },
});

test.afterAll(() => {
  // Whatever still waits in that opening is let go, then the folder goes.
  try {
    fs.closeSync(fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK));
  } catch (e) {
    // gone already
  }
  fs.rmSync(maison, { recursive: true, force: true });
});

const MUETTE = "la bibliothèque son ne répond pas : ";

test("la bibliothèque son qui ne répond pas est dite dans le volet Son, sans accuser d'entrée", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect(page.locator("#son-etat")).toHaveText(new RegExp("^La " + MUETTE.slice(3)), { timeout: 40000 });
  await expect(page.locator("#son-etat")).toHaveClass(/son__etat--erreur/);
  await expect(page.locator("#son-entrees")).toContainText("Les entrées son n'ont pas pu être lues : " + MUETTE, { timeout: 40000 });
  const panneau = page.locator("#panneau-son");
  await expect(panneau).not.toContainText("Aucune entrée son trouvée");
  await expect(panneau).not.toContainText("redémarrage du moteur");
  await expect(panneau).not.toContainText(/son bloqué/i);
  // The headphones are off: nothing to say of them.
  await expect(page.locator("#son-casque-etat")).toBeHidden();
  const statut = await (await moteur.api("/api/stream")).json();
  expect(statut.audio.entrees_erreur).toContain(MUETTE);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-bibliotheque-muette.png") });
});

test("le casque mis en marche dit sur sa ligne pourquoi il ne joue pas", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await page.locator("#son-casque-actif").check();
  await expect.poll(async () => (await (await moteur.api("/api/stream")).json()).casque.active, { timeout: 10000 }).toBe(true);
  const etat = page.locator("#son-casque-etat");
  await expect(etat).toHaveText("Sortie audio indisponible : " + MUETTE + "un pilote ou un serveur son de la machine reste bloqué à son ouverture",
    { timeout: 40000 });
  await expect(etat).toHaveClass(/son__etat--erreur/);
  // The same reason as the status gives it, and the source's line keeps its own.
  const casque = (await (await moteur.api("/api/stream")).json()).casque;
  expect(casque.erreur).toBe(await etat.textContent());
  await expect(page.locator("#son-etat")).not.toContainText("Sortie audio");
  await expect(page.locator("#panneau-son")).not.toContainText("redémarrage du moteur");
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-casque-erreur.png") });
});
