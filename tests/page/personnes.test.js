// Known people from the page: a photo with a person (the test model sees its green patch as
// one) dropped on the panel, the person drawn and picked, and the new reference in the list;
// then its mode changed, a reference removed and the person forgotten.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const { test, expect, moteurPartage } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

const modeles = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-modeles-"));
const essai = JSON.parse(execFileSync(path.join(dossierBuild(), "tests", "outils", "modeles_essai"), [modeles]).toString().trim().split("\n").pop());
const config = Object.entries(essai.config).map(([k, v]) => k + ": " + JSON.stringify(v)).join("\n") + "\n";

// A camera that films the test photo: the person the test model sees in it is tracked live.
const filmPhoto = path.join(modeles, "photo.mp4");
execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-loop", "1", "-i", essai.photo, "-t", "4", "-r", "25",
  "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", filmPhoto]);

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Salle", fichier: filmPhoto }],
  config,
  env: { VISTREL_BUNDLED_MODELS: modeles },
});

test.afterAll(() => fs.rmSync(modeles, { recursive: true, force: true }));

async function deposer(page, selecteur, chemin, type) {
  const octets = fs.readFileSync(chemin).toString("base64");
  const transfert = await page.evaluateHandle(({ octets, nom, type }) => {
    const brut = Uint8Array.from(atob(octets), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([brut], nom, { type }));
    return dt;
  }, { octets, nom: path.basename(chemin), type });
  await page.dispatchEvent(selecteur, "dragover", { dataTransfer: transfert });
  await page.dispatchEvent(selecteur, "drop", { dataTransfer: transfert });
}

async function identites() {
  return (await moteur.api("/api/identities")).json();
}

test("une photo déposée montre la personne trouvée, choisie puis ajoutée aux personnes connues", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-personnes").click();
  await expect(page.locator("#panneau-personnes .panneau__vide")).toBeVisible();

  // The models load in the background: a photo sent too early is refused with the reason.
  await expect.poll(async () => {
    await deposer(page, "#personnes-depot", essai.photo, "image/png");
    await expect(page.locator("#personnes-message")).not.toHaveText("Analyse de la photo…");
    return page.locator("#personnes-message").textContent();
  }, { timeout: 60000, intervals: [1000] }).toContain("personne(s) trouvée(s)");

  const calque = page.locator("#panneau-personnes .personnes__calque");
  await expect(calque).toHaveAttribute("data-personnes", /^[1-9]/);
  // The person is drawn on the photo: a click inside its frame picks it.
  const boite = await page.evaluate(() => {
    const c = document.querySelector("#panneau-personnes .personnes__calque");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let x1 = c.width, y1 = c.height, x2 = -1, y2 = -1;
    for (let y = 0; y < c.height; y++)
      for (let x = 0; x < c.width; x++)
        if (d[(y * c.width + x) * 4 + 3]) {
          x1 = Math.min(x1, x); y1 = Math.min(y1, y); x2 = Math.max(x2, x); y2 = Math.max(y2, y);
        }
    return { x: (x1 + x2) / 2 / c.width, y: (y1 + y2) / 2 / c.height, traits: x2 >= 0 };
  });
  expect(boite.traits).toBe(true);
  const taille = await calque.boundingBox();
  await calque.click({ position: { x: boite.x * taille.width, y: boite.y * taille.height } });
  await expect(calque).toHaveAttribute("data-choisie", "0");
  await expect(page.locator("#personnes-message")).toContainText("Personne 1 choisie");
  await page.fill("#personnes-nom-photo", "Aline");
  await expect(page.locator("#personnes-ajouter-photo")).toBeEnabled();
  await page.locator("#personnes-ajouter-photo").click();
  // The engine's answer, or its page-log line when that comes after it: both say the person was made.
  await expect(page.locator("#personnes-message")).toContainText(/« Aline » créée|Référence créée pour « Aline »/);

  await expect.poll(async () => (await identites()).map((p) => p.name), { timeout: 15000 }).toEqual(["Aline"]);
  const fiche = page.locator('#panneau-personnes .personnes__fiche[data-nom="Aline"]');
  await expect(fiche).toBeVisible();
  await expect(fiche.locator(".personnes__vignette img").first()).toBeVisible();

  // One reference removed: the engine's count goes down by one.
  const avant = (await identites())[0];
  const total = avant.corps + avant.visages;
  await fiche.locator(".personnes__vignette button").first().click();
  await expect.poll(async () => { const p = (await identites())[0]; return p ? p.corps + p.visages : 0; },
    { timeout: 15000 }).toBe(total - 1);

  await fiche.locator(".personnes__mode").selectOption("corps");
  await expect.poll(async () => (await identites())[0].mode, { timeout: 15000 }).toBe("corps");
  await expect(fiche.locator(".personnes__mode")).toHaveValue("corps");

  await fiche.locator(".personnes__oublier").click();
  const dlg = page.locator("#personnes-confirmer");
  await expect(dlg).toContainText("Oublier « ");
  await dlg.getByRole("button", { name: "Oublier" }).click();
  await expect.poll(async () => (await identites()).length, { timeout: 15000 }).toBe(0);
  await expect(fiche).toHaveCount(0);
});

test("les seuils de reconnaissance lus dans la télémétrie et changés depuis le panneau", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-personnes").click();
  const r = await moteur.record(page);
  await expect(page.locator("#personnes-seuil-corps")).toHaveValue(String(r.studio.reid_seuils.corps));
  await page.fill("#personnes-seuil-corps", "0.7");
  await page.locator("#personnes-seuil-corps").press("Tab");
  await moteur.attendreRecord(page, (x) => x.studio.reid_seuils.corps === 0.7);
  // Out of its bounds, the engine keeps it within them.
  await page.fill("#personnes-seuil-visage", "5");
  await page.locator("#personnes-seuil-visage").press("Tab");
  const apres = await moteur.attendreRecord(page, (x) => x.studio.reid_seuils.visage <= 0.9 && x.studio.reid_seuils.visage !== 0.4);
  await expect(page.locator("#personnes-seuil-visage")).toHaveValue(String(apres.studio.reid_seuils.visage));
});

test("la personne désignée sur l'image en direct est ajoutée, puis nommée, depuis le panneau", async ({ page }) => {
  test.setTimeout(90000);
  await moteur.connecter(page);
  await page.locator("#onglet-personnes").click();
  // Nobody designated yet: the engine says what to do first.
  await page.fill("#personnes-nom-live", "Bruno");
  await page.getByRole("button", { name: "Nommer la personne suivie" }).click();
  await expect(page.locator("#personnes-message")).toHaveText("Personne à nommer : cliquez d'abord quelqu'un sur l'image");

  // The person tracked on the camera that films the photo, designated as a click on it does.
  await moteur.commande({ action: "camera_detail", camera_id: 2, value: true });
  const r = await moteur.attendreRecord(page, (x) => x.detail_camera === 2 && x.tracks_detail.length > 0, 60000);
  const piste = r.tracks_detail[0].id;
  await moteur.commande({ action: "designer_piste", track_id: piste, camera_id: 2 });
  await expect(page.locator("#personnes-designee")).toContainText("Personne désignée : piste " + piste);

  const avant = (await identites()).length;
  await page.locator("#personnes-mode-live").selectOption("corps");
  await page.getByRole("button", { name: "Ajouter la personne désignée" }).click();
  await expect.poll(async () => (await identites()).some((p) => p.name === "Bruno"), { timeout: 20000 }).toBe(true);
  expect((await identites()).length).toBe(avant + 1);
  const fiche = page.locator('#panneau-personnes .personnes__fiche[data-nom="Bruno"]');
  await expect(fiche).toBeVisible({ timeout: 10000 });
  await expect(fiche.locator(".personnes__mode")).toHaveValue("corps");

  // The same person named from live: the engine names the designated track's identity and takes
  // a reference on it; still one Bruno.
  await page.getByRole("button", { name: "Nommer la personne suivie" }).click();
  await expect(page.locator("#journal-lignes")).toContainText("Personne enregistrée : « Bruno »", { timeout: 20000 });
  await expect(page.locator("#personnes-message")).toContainText("« Bruno »");
  expect((await identites()).length).toBe(avant + 1);
});
