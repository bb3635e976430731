// The Auto pilot panel: zones drawn with the mouse on the camera pictures and read back from
// the telemetry, projects saved and opened again, numbered shots taken by key.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Mire", motif: "testsrc2" }, { nom: "Vert", couleur: "lime" }] });

// Where a picture fraction of a tile lies on the screen.
async function surTuile(page, id, x, y) {
  return page.evaluate(([id, x, y]) => {
    const image = window.vistrel.regie.tuile(id);
    const r = image.toile.getBoundingClientRect();
    const c = image.cadre();
    return { x: r.left + c.x + x * c.l, y: r.top + c.y + y * c.h };
  }, [id, x, y]);
}

async function attendreImage(page, id) {
  await expect.poll(() => page.evaluate((id) => window.vistrel.regie.tuile(id).taille().largeur, id), { timeout: 15000 }).toBeGreaterThan(0);
}

async function glisser(page, id, [x0, y0], [x1, y1]) {
  const a = await surTuile(page, id, x0, y0);
  const b = await surTuile(page, id, x1, y1);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 3 });
  await page.mouse.move(b.x, b.y, { steps: 3 });
  await page.mouse.up();
}

function proche(rect, attendu, ecart = 0.01) {
  return Array.isArray(rect) && rect.every((v, i) => Math.abs(v - attendu[i]) <= ecart);
}

async function ouvrirPanneau(page) {
  await moteur.connecter(page);
  await page.locator("#onglet-autopilot").click();
  await moteur.attendreRecord(page, (r) => r.autopilot && Array.isArray(r.autopilot.zones));
}

test("une zone tracée à la souris sur une caméra se relit dans la télémétrie, se déplace et se supprime", async ({ page }) => {
  await ouvrirPanneau(page);
  // Camera 1 off air, so that a click on its picture may prepare it.
  await page.locator('.tuile[data-camera="2"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 2);
  await attendreImage(page, 1);
  await page.locator("#ap-dessiner").click();
  await expect(page.locator("#ap-dessiner")).toHaveAttribute("aria-pressed", "true");
  await glisser(page, 1, [0.2, 0.3], [0.6, 0.8]);
  const r = await moteur.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 1));
  const zone = r.autopilot.zones.find((z) => z.camera_id === 1);
  expect(proche(zone.rect, [0.2, 0.3, 0.4, 0.5]), JSON.stringify(zone.rect)).toBe(true);
  // The drag that drew it did not prepare the camera.
  expect(r.studio.preview).not.toBe(1);
  await expect(page.locator('#ap-zones li[data-zone="' + zone.id + '"]')).toContainText("Mire");

  // Moved by its inside, then resized by its corner.
  await glisser(page, 1, [0.4, 0.5], [0.5, 0.4]);
  await moteur.attendreRecord(page, (r) => proche((r.autopilot.zones.find((z) => z.id === zone.id) || {}).rect, [0.3, 0.2, 0.4, 0.5]));
  await glisser(page, 1, [0.7, 0.7], [0.9, 0.9]);
  await moteur.attendreRecord(page, (r) => proche((r.autopilot.zones.find((z) => z.id === zone.id) || {}).rect, [0.3, 0.2, 0.6, 0.7]));

  // Its rules in the side form.
  await page.locator('#ap-zones li[data-zone="' + zone.id + '"]').click();
  await page.fill("#ap-zone-nom", "Pupitre");
  await page.locator("#ap-zone-nom").press("Tab");
  await moteur.attendreRecord(page, (r) => (r.autopilot.zones.find((z) => z.id === zone.id) || {}).nom === "Pupitre");
  await expect(page.locator('#ap-zones li[data-zone="' + zone.id + '"]')).toContainText("Pupitre");

  // Drawing off, a click on the tile prepares the camera again.
  await page.locator("#ap-dessiner").click();
  const c = await surTuile(page, 1, 0.5, 0.5);
  await page.mouse.click(c.x, c.y);
  await moteur.attendreRecord(page, (r) => r.studio.preview === 1);

  page.once("dialog", (d) => d.accept());
  await page.locator("#ap-zone-supprimer").click();
  await moteur.attendreRecord(page, (r) => !r.autopilot.zones.some((z) => z.id === zone.id));
});
