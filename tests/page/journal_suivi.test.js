// The page log at 1366×768 keeps its newest line in view while its box shrinks (a smaller
// window, a fifth camera starting a second row of tiles), and leaves an operator who scrolled
// up where he is until he comes back to the bottom.
const path = require("path");
const { test, expect, moteurPartage, clip, pause } = require("./outils/moteur");

const moteur = moteurPartage({
  cameras: [
    { nom: "Rouge", couleur: "red" },
    { nom: "Vert", couleur: "lime" },
    { nom: "Bleu", couleur: "blue" },
    { nom: "Jaune", couleur: "yellow" },
  ],
});

test.use({ viewport: { width: 1366, height: 768 } });

// Where the newest shown line stands in the log box.
function derniere() {
  const liste = document.getElementById("journal-lignes");
  const lignes = [...liste.children].filter((li) => !li.hidden);
  const d = lignes[lignes.length - 1];
  if (!d) return null;
  const a = liste.getBoundingClientRect();
  const b = d.getBoundingClientRect();
  return {
    texte: d.textContent,
    visible: b.top >= a.top - 1 && b.bottom <= a.bottom + 1,
    hauteur: liste.clientHeight,
    defile: liste.scrollHeight > liste.clientHeight,
    haut: liste.scrollTop,
  };
}

// Lines written on the engine's page log, until the last one is in the page. The engine writes
// five notes a second at most: they go by fives, a second apart.
async function noter(page, repere, n = 1) {
  const notes = [];
  for (let i = 1; i <= n; i++) notes.push({ action: "ui_note", message: repere + (n > 1 ? " " + i : "") });
  for (let i = 0; i < notes.length; i += 5) {
    await pause(1100);
    await moteur.commande(...notes.slice(i, i + 5));
  }
  await expect(page.locator("#journal-lignes li", { hasText: notes[notes.length - 1].message })).toHaveCount(1);
}

async function enVue(page) {
  await expect.poll(async () => (await page.evaluate(derniere)).visible, { timeout: 5000 }).toBe(true);
}

test("la dernière ligne du journal reste en vue quand sa boîte rapetisse, sauf si l'opérateur est remonté", async ({ page }) => {
  await moteur.connecter(page);
  await expect(page.locator(".tuile")).toHaveCount(4);
  await noter(page, "remplissage", 20);
  expect((await page.evaluate(derniere)).defile).toBe(true);
  await enVue(page);

  // A smaller window: the box shrinks under the newest line.
  const grande = (await page.evaluate(derniere)).hauteur;
  await page.setViewportSize({ width: 1366, height: 680 });
  await expect.poll(async () => (await page.evaluate(derniere)).hauteur).toBeLessThan(grande);
  await enVue(page);
  await noter(page, "après la fenêtre réduite");
  await enVue(page);
  await page.setViewportSize({ width: 1366, height: 768 });
  await expect.poll(async () => (await page.evaluate(derniere)).hauteur).toBe(grande);

  // A fifth camera starts a second row of tiles: the box shrinks again.
  const fichier = clip(path.join(moteur.dossier, "cinquieme.mp4"), "color=c=purple");
  await moteur.commande({ action: "add_camera", name: "Violet", kind: "file", path: fichier });
  await expect(page.locator(".tuile")).toHaveCount(5, { timeout: 30000 });
  await expect.poll(async () => (await page.evaluate(derniere)).hauteur).toBeLessThan(grande);
  await enVue(page);
  await noter(page, "après la cinquième caméra", 3);
  await enVue(page);

  // The operator scrolls up to read: new lines leave him there.
  const boite = page.locator("#journal-lignes");
  await boite.hover();
  await page.mouse.wheel(0, -5000);
  await expect.poll(async () => (await page.evaluate(derniere)).haut, { timeout: 5000 }).toBe(0);
  await noter(page, "pendant la lecture");
  expect((await page.evaluate(derniere)).haut).toBe(0);
  expect((await page.evaluate(derniere)).visible).toBe(false);

  // Back at the bottom, the log follows again.
  await page.mouse.wheel(0, 100000);
  await enVue(page);
  await noter(page, "de retour en bas");
  await enVue(page);
});
