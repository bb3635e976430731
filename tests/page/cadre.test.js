// The page's frame over the real engine and three file cameras of distinct colours.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage();

test("la connexion puis « / » montre la régie sans erreur de console", async ({ page, erreursConsole }) => {
  await moteur.connecter(page);
  await expect(page.locator("#programme .image-camera")).toBeVisible();
  await expect(page.locator(".tuile")).toHaveCount(3);
  await expect(page.locator(".tuile").nth(1).locator(".tuile__nom")).toHaveText("Vert");
  await expect(page.locator(".tuile").first().locator(".tuile__touche")).toHaveText("1");
  await expect(page.locator("#onglets [role=tab]")).toHaveCount(11);
  expect(erreursConsole).toEqual([]);
});

test("la télémétrie arrive en continu", async ({ page }) => {
  await moteur.connecter(page);
  const compter = () => page.evaluate(() => window.vistrel.lien.recuA);
  const t0 = await compter();
  await page.waitForTimeout(1200);
  const t1 = await compter();
  expect(t1).toBeGreaterThan(t0);
  await expect(page.locator("#etat-statut")).not.toHaveText("");
  await expect(page.locator("#bandeau-lien")).toBeHidden();
});

test("Espace prend la préparation ; un raccourci déjà pris est refusé", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await page.locator("body").press("3");
  await moteur.attendreRecord(page, (r) => r.studio.preview === 3);
  await page.locator("body").press(" ");
  await moteur.attendreRecord(page, (r) => r.studio.program === 3);
  // A key typed in a field is the field's.
  await page.locator("#transition-duree").focus();
  await page.keyboard.press("2");
  await page.waitForTimeout(300);
  expect((await moteur.record(page)).studio.preview).not.toBe(2);
  const refus = await page.evaluate(async () => {
    const clavier = await import("/static/js/clavier.js");
    const messages = [];
    for (const touche of ["1", "Enter", " "]) {
      try {
        clavier.enregistrer(touche, "essai", () => {});
        messages.push("accepté");
      } catch (e) {
        messages.push(e.message);
      }
    }
    const rendre = clavier.enregistrer("Alt+F9", "essai", () => {});
    rendre();
    return messages;
  });
  expect(refus).toEqual([
    "Raccourci « 1 » déjà pris par « régie » (demandé par « essai »)",
    "Raccourci « Enter » déjà pris par « régie » (demandé par « essai »)",
    "Raccourci «   » déjà pris par « régie » (demandé par « essai »)",
  ]);
});

test("un panneau dessine sur le programme et y reçoit les clics en coordonnées de l'image", async ({ page }) => {
  await moteur.connecter(page);
  const programme = page.locator("#programme .image-camera");
  await expect(page.locator("#programme .image-camera__media:not([hidden])")).toHaveCount(1);
  await page.evaluate(() => {
    const m = window.vistrel.regie.moniteurs.programme;
    window.__points = [];
    m.ajouterCalque((ctx, repere) => {
      const [x, y] = repere.versEcran(0.75, 0.25);
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(x - 5, y - 5, 10, 10);
    });
    m.surPointeur((ev, point) => {
      if (ev.type === "click") window.__points.push(point);
      return ev.type === "click";
    });
  });
  const boite = await programme.boundingBox();
  // The picture is 16:9 like its monitor: fractions of the box are fractions of the picture.
  const blanc = await page.evaluate(() => {
    const t = document.querySelector("#programme .image-camera__calques");
    const d = t.getContext("2d").getImageData(Math.round(t.width * 0.75), Math.round(t.height * 0.25), 1, 1).data;
    return [...d];
  });
  expect(blanc).toEqual([255, 255, 255, 255]);
  await page.mouse.click(boite.x + boite.width * 0.25, boite.y + boite.height * 0.5);
  const points = await page.evaluate(() => window.__points);
  expect(points.length).toBe(1);
  expect(points[0].x).toBeCloseTo(0.25, 1);
  expect(points[0].y).toBeCloseTo(0.5, 1);
});

test("un onglet montré le dit à son panneau ; le choix reste au rechargement", async ({ page }) => {
  await moteur.connecter(page);
  await page.evaluate(() => {
    window.__vues = [];
    const vue = window.vistrel.onglets.vuePour("son");
    vue.surVisibilite((v) => window.__vues.push(v));
  });
  await page.locator("#onglet-son").click();
  await expect(page.locator("#panneau-son")).toBeVisible();
  await expect(page.locator("#panneau-camera")).toBeHidden();
  await page.locator("#onglet-journal").click();
  await expect(page.locator("#panneau-son")).toBeHidden();
  expect(await page.evaluate(() => window.__vues)).toEqual([true, false]);
  await page.reload();
  await moteur.attendreRecord(page, (r) => !!r.studio);
  await expect(page.locator("#panneau-journal")).toBeVisible();
  await expect(page.locator("#onglet-journal")).toHaveAttribute("aria-selected", "true");
});

test("une erreur de la page va au journal du moteur", async ({ page }) => {
  await moteur.connecter(page);
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error("panne d'essai de la page");
    });
  });
  const ligne = page.locator("#journal-lignes li.journal-page__ligne--error", { hasText: "panne d'essai de la page" });
  await expect(ligne).toHaveCount(1);
  await expect(ligne).toContainText("Interface : ");
  await expect.poll(() => moteur.journal()).toContain("panne d'essai de la page");
});
