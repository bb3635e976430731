// What the operator reads at 1366×768 is in his words: the Calibration fields have French
// labels with their units (never the engine's member names), and a camera name cut with "…" on
// its tile gives its whole name on hover.
const { test, expect, moteurPartage } = require("./outils/moteur");

const LONG = "Caméra de la tribune nord côté jardin";
const moteur = moteurPartage({ cameras: [{ nom: LONG, couleur: "red" }, { nom: "Vert", couleur: "lime" }] });

test.use({ viewport: { width: 1366, height: 768 } });

test("les champs de l'étalonnage ont des libellés français avec leur unité", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-etalonnage");
  await page.locator("#panneau-etalonnage details").evaluateAll((ds) => ds.forEach((d) => (d.open = true)));
  const libelles = await page.locator("#panneau-etalonnage label:has(input.etalonnage__nombre)").evaluateAll((ls) =>
    ls.map((l) => ({ id: l.querySelector("input").id, texte: l.textContent.trim() })));
  expect(libelles.length).toBeGreaterThan(20);
  const fautes = [];
  for (const { id, texte } of libelles) {
    // An engine name: a word with an underscore, or a bare short key ("u1", "pan2", "x").
    if (/[\p{L}\p{N}]_[\p{L}\p{N}]/u.test(texte) || /^[a-z]+\d?$/.test(texte)) fautes.push(id + " : « " + texte + " »");
    else if (!/\([^)]+\)$/.test(texte)) fautes.push(id + " sans unité : « " + texte + " »");
  }
  expect(fautes).toEqual([]);
  const de = (id) => libelles.find((l) => l.id === id).texte;
  expect(de("etalonnage-p1_deg")).toBe("Visée 1 : pan (°)");
  expect(de("etalonnage-u1")).toBe("Visée 1 : place horizontale (−1 à +1)");
  expect(de("etalonnage-largeur_depart")).toBe("Largeur au départ (part de l'image, 0 à 1)");
  expect(de("etalonnage-axe-x")).toBe("Axe optique : place horizontale (0 à 1)");
});

test("un nom de caméra coupé sur sa tuile se lit en entier au survol", async ({ page }) => {
  await moteur.connecter(page);
  const nom = page.locator(".tuile__nom").first();
  await expect(nom).toHaveText(LONG);
  // Cut at this width: the tile shows part of it.
  expect(await nom.evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
  await expect(nom).toHaveAttribute("title", LONG);
  await expect(page.locator(".tuile__nom").nth(1)).toHaveAttribute("title", "Vert");
});
