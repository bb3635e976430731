// The camera book from the page: a file camera added from the form, renamed, set to start by
// itself, then deleted after its confirmation; each step read back from the engine's book, the
// state line's count of cameras following.
const path = require("path");
const { test, expect, moteurPartage, clip } = require("./outils/moteur");

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }],
  preparer: async (m) => {
    clip(path.join(m.donnees, "jaune.mp4"), "color=c=yellow");
  },
});

async function carnet() {
  const r = await moteur.api("/api/cameras");
  return r.json();
}

async function attendreCarnet(predicat) {
  let liste = [];
  await expect.poll(async () => predicat((liste = await carnet())), { timeout: 20000 }).toBe(true);
  return liste;
}

test("une caméra fichier ajoutée, renommée, démarrée seule puis supprimée après confirmation", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  const lignes = page.locator("#panneau-sources .sources__camera");
  await expect(lignes).toHaveCount(1);
  // The state line counts the control room's cameras as they come and go.
  const ligneEtat = page.locator("#etat-message");
  await expect(ligneEtat).toHaveText("Régie : 1 caméra(s)");

  await page.selectOption("#sources-genre", "file");
  await page.fill("#sources-nom", "Jaune");
  await page.fill("#sources-adresse", path.join(moteur.donnees, "jaune.mp4"));
  await page.locator("#sources-ajouter").click();
  let liste = await attendreCarnet((l) => l.some((c) => c.name === "Jaune"));
  const id = liste.find((c) => c.name === "Jaune").id;
  const ligne = page.locator('#panneau-sources .sources__camera[data-camera="' + id + '"]');
  await expect(ligne).toBeVisible();
  // Its tile comes with its picture.
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === id));
  await expect(ligneEtat).toHaveText("Régie : 2 caméra(s)");

  await ligne.locator(".sources__nom").fill("Jaune 2");
  await ligne.locator(".sources__renommer").click();
  await attendreCarnet((l) => l.some((c) => c.id === id && c.name === "Jaune 2"));
  await expect(ligne.locator(".sources__nom")).toHaveValue("Jaune 2");

  await ligne.locator(".sources__auto").click();
  await attendreCarnet((l) => l.some((c) => c.id === id && c.autostart === true));
  await expect(ligne.locator(".sources__auto")).toBeChecked();

  await ligne.locator(".sources__supprimer").click();
  const dlg = page.locator("#sources-confirmer");
  await expect(dlg).toBeVisible();
  await expect(dlg).toContainText("« Jaune 2 »");
  // Cancelled first: nothing goes.
  await dlg.getByRole("button", { name: "Annuler" }).click();
  await expect(dlg).toBeHidden();
  expect((await carnet()).some((c) => c.id === id)).toBe(true);
  await ligne.locator(".sources__supprimer").click();
  await dlg.getByRole("button", { name: "Supprimer" }).click();
  await attendreCarnet((l) => !l.some((c) => c.id === id));
  await expect(ligne).toHaveCount(0);
  await expect(ligneEtat).toHaveText("Régie : 1 caméra(s)");
});

test("une source sans adresse est refusée par une phrase du moteur", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  await page.selectOption("#sources-genre", "file");
  await page.fill("#sources-adresse", "");
  await page.locator("#sources-ajouter").click();
  await expect(page.locator("#sources-message")).toContainText("Sélectionnez un fichier vidéo");
});
