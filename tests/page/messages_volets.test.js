// Each panel's message line takes only that panel's outcomes: with every tab shown in turn, the
// control room's transition changed and a live started and stopped by another client, those
// lines stay in the page log; a camera added, a person named and a clip refused are each
// answered on their own panel's line, and on no other.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { test, expect, moteurPartage, clip, attendreProgramme } = require("./outils/moteur");

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }],
  preparer: async (m) => {
    clip(path.join(m.donnees, "jaune.mp4"), "color=c=yellow");
  },
});

const ONGLETS = ["camera", "autopilot", "direct", "son", "synchro", "sources", "personnes", "etalonnage", "videos",
  "journal", "performances"];
// Every line beside a panel's controls that tells what became of a gesture.
const LIGNES = ["sources-message", "personnes-message", "videos-message", "son-message", "direct-message",
  "synchro-message", "synchro-clap-etat", "etalonnage-message", "etalonnage-progres", "journal-message", "ap-journal",
  "camera-reponse-cadrage", "camera-reponse-analyse", "camera-reponse-image", "camera-banc-etat",
  "telecommande-raison", "performances-etat"];

// Every text each line takes from now on, by its id.
async function observer(page) {
  await page.evaluate((ids) => {
    window.messagesVus = {};
    for (const id of ids) {
      const l = document.getElementById(id);
      if (!l) throw new Error("ligne de message absente : #" + id);
      const vus = (window.messagesVus[id] = []);
      new MutationObserver(() => vus.push(l.textContent)).observe(l, { childList: true, characterData: true, subtree: true });
    }
  }, LIGNES);
}

// The ids of the lines that took a text holding `texte`.
async function lignesAyantPris(page, texte) {
  const vus = await page.evaluate(() => window.messagesVus);
  return Object.keys(vus).filter((id) => vus[id].some((t) => t.includes(texte)));
}

test("les lignes de la régie et du direct restent au journal ; chaque volet répond à ses gestes", async ({ page }) => {
  test.setTimeout(180000);
  const journal = page.locator("#journal-lignes");
  await moteur.connecter(page);
  // Every panel is mounted at start; its lines exist whether its tab is shown or not.
  await observer(page);

  for (const [i, nom] of ONGLETS.entries()) {
    await page.locator("#onglet-" + nom).click();
    const ms = 300 + 10 * i;
    await moteur.commande({ action: "studio_transition", duration_ms: ms });
    await expect(journal).toContainText(" " + ms + " ms");
  }
  expect(await lignesAyantPris(page, "Transition : ")).toEqual([]);

  // A live started and stopped by another client, while the Sources tab is shown.
  await page.locator("#onglet-sources").click();
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "mp4-volets-"));
  try {
    await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
    await expect(journal).toContainText("Diffusion démarrée", { timeout: 30000 });
    await moteur.commande({ action: "stop_stream" });
    await expect(journal).toContainText("Diffusion arrêtée", { timeout: 30000 });
  } finally {
    fs.rmSync(dossier, { recursive: true, force: true });
  }
  // The live's lines are the Live panel's own, and no other panel's.
  expect(await lignesAyantPris(page, "Diffusion")).toEqual(["direct-message"]);

  // A camera added from the Sources panel: answered there.
  await page.selectOption("#sources-genre", "file");
  await page.fill("#sources-nom", "Jaune");
  await page.fill("#sources-adresse", path.join(moteur.donnees, "jaune.mp4"));
  await page.locator("#sources-ajouter").click();
  const ajoutee = "« Jaune » : ajoutée à la régie";
  await expect(page.locator("#sources-message")).toHaveText(ajoutee, { timeout: 20000 });

  // A person named with nobody designated on the picture: the refusal is the People panel's.
  await page.locator("#onglet-personnes").click();
  await page.fill("#personnes-nom-live", "Alice");
  await page.getByRole("button", { name: "Nommer la personne suivie" }).click();
  const aNommer = "Personne à nommer : cliquez d'abord quelqu'un sur l'image";
  await expect(page.locator("#personnes-message")).toHaveText(aNommer);

  // A clip played while it plays already: the refusal is the Clips panel's.
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await attendreProgramme(page, "rouge");
  const clips = path.join(moteur.donnees, "clips");
  fs.mkdirSync(clips, { recursive: true });
  clip(path.join(clips, "bleu.mp4"), "color=c=blue", { duree: 20 });
  await page.locator("#onglet-videos").click();
  await page.fill("#videos-dossier", clips);
  await page.locator("#videos-choisir").click();
  const ligneClip = page.locator("#panneau-videos .videos__clip");
  await expect(ligneClip.locator(".videos__statut")).toHaveText("Disponible", { timeout: 30000 });
  if (!(await ligneClip.locator(".videos__actif").isChecked())) {
    await ligneClip.locator(".videos__actif").click();
    await expect(ligneClip.locator(".videos__actif")).toBeChecked({ timeout: 10000 });
  }
  await ligneClip.locator(".videos__jouer").click();
  await expect(page.locator("#videos-lecture")).toHaveAttribute("data-phase", "lecture", { timeout: 20000 });
  await ligneClip.locator(".videos__jouer").click();
  const enCours = "Une vidéo est déjà en cours — utilisez Stop";
  await expect(page.locator("#videos-message")).toContainText(enCours);
  await page.locator("#videos-stop").click();
  await expect(page.locator("#videos-lecture")).toHaveAttribute("data-phase", "repos", { timeout: 20000 });

  // Each answer is on its own panel's line and in the page log, on no other line.
  for (const [texte, id] of [[ajoutee, "sources-message"], [aNommer, "personnes-message"], [enCours, "videos-message"]]) {
    await expect(journal).toContainText(texte);
    expect(await lignesAyantPris(page, texte), texte).toEqual([id]);
  }
});
