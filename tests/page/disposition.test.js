// The page as an operator's screen shows it: every panel at 1366×768 and 1920×1080, nothing of a
// shown panel wider than its column, nothing cut in the camera tiles, a disabled button that looks
// disabled. Each panel's screenshot at both sizes goes to build/tests/artefacts/page/.
const path = require("path");
const { test, expect, moteurPartage } = require("./outils/moteur");
const { dossierArtefacts } = require("./outils/chemins");

const moteur = moteurPartage();

const TAILLES = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];

// What of the shown panel sticks out of its column (in px, beyond a pixel of rounding), and any
// element of the tiles whose text is cut.
function debordements() {
  const sortis = [];
  const decrire = (e) => {
    const t = (e.textContent || e.getAttribute("aria-label") || "").trim().slice(0, 40);
    return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && typeof e.className === "string" ? "." + e.className.split(" ")[0] : "") + (t ? " « " + t + " »" : "");
  };
  const visible = (e) => {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const s = getComputedStyle(e);
    return s.visibility !== "hidden" && s.display !== "none";
  };
  const colonne = document.getElementById("pages-onglets");
  const bord = colonne.getBoundingClientRect();
  if (colonne.scrollWidth > colonne.clientWidth + 1) sortis.push("la colonne défile en largeur (" + colonne.scrollWidth + " > " + colonne.clientWidth + ")");
  const page = [...colonne.children].find((p) => !p.hidden && visible(p));
  if (page) {
    for (const e of page.querySelectorAll("*")) {
      if (!visible(e)) continue;
      // Inside a scrolling box of its own, an element is that box's business.
      let parent = e.parentElement;
      let defile = false;
      while (parent && parent !== page) {
        const ox = getComputedStyle(parent).overflowX;
        if (ox === "auto" || ox === "scroll") {
          defile = true;
          break;
        }
        parent = parent.parentElement;
      }
      if (defile) continue;
      const r = e.getBoundingClientRect();
      if (r.right > bord.right + 1 || r.left < bord.left - 1) sortis.push(decrire(e) + " : " + Math.round(r.left) + "–" + Math.round(r.right) + " hors de " + Math.round(bord.left) + "–" + Math.round(bord.right));
    }
  }
  for (const tuile of document.querySelectorAll(".tuile")) {
    const t = tuile.getBoundingClientRect();
    for (const e of tuile.querySelectorAll("button, .tuile__pied > *, .tuile__tete > *")) {
      if (!visible(e) || e.classList.contains("tuile__nom")) continue;
      const r = e.getBoundingClientRect();
      if (r.right > t.right + 1 || e.scrollWidth > e.clientWidth + 1) sortis.push("tuile : " + decrire(e) + " coupé");
    }
  }
  return sortis;
}

for (const taille of TAILLES) {
  test(`à ${taille.width}×${taille.height}, aucun panneau ne sort de sa colonne`, async ({ page }) => {
    await page.setViewportSize(taille);
    await moteur.connecter(page);
    await expect(page.locator(".tuile")).toHaveCount(3);
    const onglets = page.locator("#onglets [role=tab]");
    const n = await onglets.count();
    expect(n).toBeGreaterThan(5);
    const fautes = [];
    for (let i = 0; i < n; i++) {
      const onglet = onglets.nth(i);
      const nom = (await onglet.textContent()).trim();
      await onglet.click();
      await expect(onglet).toHaveAttribute("aria-selected", "true");
      // A panel draws from the next records.
      await moteur.attendreRecord(page, () => true);
      await page.waitForTimeout(400);
      for (const f of await page.evaluate(debordements)) fautes.push(nom + " — " + f);
      const fichier = `disposition-${taille.width}x${taille.height}-${String(i + 1).padStart(2, "0")}-${nom.replace(/[^\p{L}\p{N}]+/gu, "_")}.png`;
      await page.screenshot({ path: path.join(dossierArtefacts(), fichier) });
      // The rest of a panel taller than the screen.
      const defile = await page.evaluate(() => {
        const c = document.getElementById("pages-onglets");
        if (c.scrollHeight <= c.clientHeight + 1) return false;
        c.scrollTop = c.scrollHeight;
        return true;
      });
      if (defile) {
        await page.waitForTimeout(100);
        await page.screenshot({ path: path.join(dossierArtefacts(), fichier.replace(/\.png$/, "-bas.png")) });
        await page.evaluate(() => (document.getElementById("pages-onglets").scrollTop = 0));
      }
    }
    expect([...new Set(fautes)]).toEqual([]);
  });
}

test("un bouton désactivé ne ressemble pas à un bouton actif", async ({ page }) => {
  await moteur.connecter(page);
  const styles = await page.evaluate(() => {
    const lire = (b) => {
      document.body.appendChild(b);
      const s = getComputedStyle(b);
      const r = { couleur: s.color, fond: s.backgroundColor, opacite: s.opacity, curseur: s.cursor };
      b.remove();
      return r;
    };
    const actif = document.createElement("button");
    actif.textContent = "Jouer";
    const inactif = document.createElement("button");
    inactif.textContent = "Jouer";
    inactif.disabled = true;
    return { actif: lire(actif), inactif: lire(inactif) };
  });
  expect(styles.inactif.curseur).toBe("not-allowed");
  expect(styles.inactif.opacite === styles.actif.opacite && styles.inactif.couleur === styles.actif.couleur).toBe(false);
  // The panels' own buttons too: "Arrêter le direct" is disabled while nothing is on air.
  await page.locator('#onglets [role=tab]', { hasText: "Direct" }).click();
  const arreter = page.locator("button:disabled:visible").first();
  await expect(arreter).toBeVisible();
  const [inactif, actif] = await Promise.all([
    arreter.evaluate((b) => getComputedStyle(b).opacity),
    page.locator("#prendre").evaluate((b) => getComputedStyle(b).opacity),
  ]);
  expect(inactif).not.toBe(actif);
});
