// The control room from the page: cuts by click and by key, a mixed transition seen in the
// programme picture's pixels.
const { test, expect, moteurPartage, pause, attendreProgramme } = require("./outils/moteur");

const moteur = moteurPartage();

test("un clic puis la touche 2 et Entrée mettent la caméra 2 à l'antenne", async ({ page }) => {
  await moteur.connecter(page);
  const tuile = (id) => page.locator('.tuile[data-camera="' + id + '"]');
  await tuile(1).locator(".tuile__antenne").click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await attendreProgramme(page, "rouge");
  await expect(tuile(1)).toHaveClass(/tuile--antenne/);

  await tuile(2).locator(".tuile__antenne").click();
  await attendreProgramme(page, "vert");
  await expect(tuile(2)).toHaveClass(/tuile--antenne/);
  await expect(tuile(1)).not.toHaveClass(/tuile--antenne/);

  await tuile(1).locator(".tuile__antenne").click();
  await attendreProgramme(page, "rouge");
  await page.locator("body").press("2");
  await moteur.attendreRecord(page, (r) => r.studio.preview === 2);
  await expect(tuile(2)).toHaveClass(/tuile--apercu/);
  await expect(page.locator("#apercu-nom")).toHaveText("Vert");
  await page.locator("body").press("Enter");
  await attendreProgramme(page, "vert");
  // The take swaps the buses.
  await moteur.attendreRecord(page, (r) => r.studio.program === 2 && r.studio.preview === 1);
  await expect(tuile(2)).toHaveClass(/tuile--antenne/);
  await expect(tuile(1)).toHaveClass(/tuile--apercu/);
});

test("un fondu de 0,5 s passe par une image qui tient les deux couleurs", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator('.tuile[data-camera="2"] .tuile__antenne').click();
  await attendreProgramme(page, "vert");
  await page.selectOption("#transition-genre", "mix");
  await page.fill("#transition-duree", "500");
  await page.locator("#transition-duree").press("Tab");
  const r = await moteur.attendreRecord(page, (r) => r.studio.transition === "mix" && r.studio.transition_ms === 500);
  expect(r.studio.transition).toBe("mix");
  // The controls show what the engine holds.
  await expect(page.locator("#transition-genre")).toHaveValue("mix");
  await page.locator("body").press("3");
  await moteur.attendreRecord(page, (r) => r.studio.preview === 3);
  // Samples of the programme picture from the take until it is blue.
  const echantillons = page.evaluate(async () => {
    const m = () => [...document.querySelectorAll("#programme .image-camera__media")].find((x) => !x.hidden);
    const c = document.createElement("canvas");
    const ctx = c.getContext("2d", { willReadFrequently: true });
    const vus = [];
    const fin = performance.now() + 4000;
    while (performance.now() < fin) {
      const e = m();
      const w = e.naturalWidth || e.videoWidth;
      const h = e.naturalHeight || e.videoHeight;
      if (w && h) {
        c.width = w;
        c.height = h;
        ctx.drawImage(e, 0, 0);
        const d = ctx.getImageData(Math.floor(w / 2), Math.floor(h / 2), 1, 1).data;
        vus.push([d[0], d[1], d[2]]);
        if (d[2] > 200 && d[1] < 40) break;
      }
      await new Promise((ok) => requestAnimationFrame(ok));
    }
    return vus;
  });
  await pause(100);
  await page.locator("#prendre").click();
  const vus = await echantillons;
  const melange = vus.filter(([, g, b]) => g > 50 && b > 50);
  expect(melange.length, JSON.stringify(vus)).toBeGreaterThan(0);
  await attendreProgramme(page, "bleu");
  // Back to a cut for the tests after this one.
  await page.selectOption("#transition-genre", "cut");
  await moteur.attendreRecord(page, (r) => r.studio.transition === "cut");
});

test("les réglages de la régie se relisent dans la télémétrie", async ({ page }) => {
  await moteur.connecter(page);
  // The camera being tuned.
  await page.locator('.tuile[data-camera="2"] .tuile__regler').click();
  await moteur.attendreRecord(page, (r) => r.studio.selected === 2);
  await expect(page.locator('.tuile[data-camera="2"]')).toHaveClass(/tuile--reglee/);
  await page.locator('.tuile[data-camera="2"] .tuile__regler').click();
  await moteur.attendreRecord(page, (r) => r.studio.selected === null);
  // The pinned transition.
  await page.selectOption("#transition-genre", "dip");
  await moteur.attendreRecord(page, (r) => r.studio.transition === "dip");
  await page.locator("#transition-epinglee").check();
  await moteur.attendreRecord(page, (r) => r.studio.transition_pinned === true);
  // The programme shown one picture in two, and the video return's width.
  await page.locator("summary", { hasText: "Retour vidéo" }).click();
  await page.selectOption("#retour-une-sur", "2");
  await moteur.attendreRecord(page, (r) => r.studio.retour_une_sur === 2);
  await page.fill("#apercu-largeur", "640");
  await page.locator("#apercu-largeur").press("Tab");
  await moteur.attendreRecord(page, (r) => r.studio.apercu_width === 640);
  // A page loaded afresh shows what the engine holds.
  await page.reload();
  await moteur.attendreRecord(page, (r) => !!r.studio);
  await expect(page.locator("#transition-genre")).toHaveValue("dip");
  await expect(page.locator("#transition-epinglee")).toBeChecked();
  await expect(page.locator("#retour-une-sur")).toHaveValue("2");
  await expect(page.locator("#apercu-largeur")).toHaveValue("640");
  // Back to what the other tests expect.
  await page.locator("#transition-epinglee").uncheck();
  await moteur.attendreRecord(page, (r) => r.studio.transition_pinned === false);
  await page.selectOption("#transition-genre", "cut");
  await page.locator("summary", { hasText: "Retour vidéo" }).click();
  await page.selectOption("#retour-une-sur", "1");
  await page.fill("#apercu-largeur", "0");
  await page.locator("#apercu-largeur").press("Tab");
  await moteur.attendreRecord(page, (r) => r.studio.transition === "cut" && r.studio.retour_une_sur === 1 && r.studio.apercu_width === 0);
});
