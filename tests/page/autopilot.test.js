// The Auto pilot panel: zones drawn with the mouse on the camera pictures and read back from
// the telemetry, projects saved and opened again, numbered shots taken by key.
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage, Moteur, couleurProgramme, primaire } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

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

test("chaque règle d'une zone a son champ, relu dans la télémétrie, borné par le moteur, et un refus s'affiche avec sa phrase", async ({ page }) => {
  await ouvrirPanneau(page);
  await attendreImage(page, 2);
  await page.locator("#ap-dessiner").click();
  await glisser(page, 2, [0.55, 0.15], [0.85, 0.45]);
  const r = await moteur.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 2 && proche(z.rect, [0.55, 0.15, 0.3, 0.3])));
  await page.locator("#ap-dessiner").click();
  const zone = r.autopilot.zones.find((z) => z.camera_id === 2 && proche(z.rect, [0.55, 0.15, 0.3, 0.3]));
  const vue = (r) => r.autopilot.zones.find((z) => z.id === zone.id) || {};
  await page.locator('#ap-zones li[data-zone="' + zone.id + '"]').click();
  await expect(page.locator("#ap-zone-form")).toBeVisible();

  // Each control, what is typed or chosen, and what the engine then holds.
  const cas = [
    ["#ap-zone-genre", "choix", "reconnaissance", (z) => z.kind === "reconnaissance"],
    ["#ap-zone-identite", "texte", "Élise", (z) => z.identite === "Élise"],
    ["#ap-zone-divert", "choix", "videos", (z) => z.divert_choix === "videos" && z.divert_autorise === true && z.divert_direct_seul === false],
    ["#ap-zone-max", "texte", "3", (z) => z.max_personnes === 3],
    // Holding a shot with its axes locked, the zone wants that shot memorised.
    ["#ap-zone-action", "choix", "plan", (z) => z.action_zone === "plan" && z.probleme === "sans_plan",
      () => expect(page.locator('#ap-zones li[data-zone="' + zone.id + '"] .ap-probleme')).toContainText("plan à mémoriser")],
    ["#ap-zone-verrou-pt", "case", false, (z) => z.verrou_pt === false],
    ["#ap-zone-verrou-zoom", "case", false, (z) => z.verrou_zoom === false && z.probleme === null,
      () => expect(page.locator('#ap-zones li[data-zone="' + zone.id + '"] .ap-probleme')).toHaveCount(0)],
    ["#ap-zone-reference", "texte", "12", (z) => Math.abs(z.taille_reference - 0.12) < 1e-9],
    ["#ap-zone-tolerance", "texte", "30", (z) => z.taille_tolerance === 30],
    ["#ap-zone-marge-moins", "texte", "10", (z) => z.taille_marge_moins === 10],
    ["#ap-zone-marge-plus", "texte", "150", (z) => z.taille_marge_plus === 150],
    ["#ap-zone-taille", "case", true, (z) => z.taille_filtre === true && Array.isArray(z.taille_bornes)],
  ];
  for (const [champ, genre, valeur, tient, puis] of cas) {
    const c = page.locator(champ);
    await expect(c, champ).toBeEnabled();
    if (genre === "choix") await c.selectOption(String(valeur));
    // A box shows the engine's state, not the click: clicked once, then read back.
    else if (genre === "case") await c.click();
    else {
      await c.fill(String(valeur));
      await c.press("Tab");
    }
    await moteur.attendreRecord(page, (r) => tient(vue(r)));
    if (genre === "case") await expect(c, champ).toBeChecked({ checked: valeur });
    else await expect(c, champ).toHaveValue(String(valeur));
    if (puis) await puis();
  }
  // The head sizes the filter lets through, as the engine computes them.
  const bornes = vue(await moteur.record(page)).taille_bornes;
  const pc = (x) => String(Math.round(x * 1000) / 10).replace(".", ",");
  await expect(page.locator("#ap-zone-bornes")).toHaveText("Têtes acceptées : de " + pc(bornes[0]) + " % à " + pc(bornes[1]) + " % de la hauteur");

  // Out of its bounds, a value is brought back by the engine and the field shows the engine's.
  for (const [champ, tape, borne, membre] of [["#ap-zone-marge-plus", "500", 400, "taille_marge_plus"], ["#ap-zone-max", "40", 16, "max_personnes"], ["#ap-zone-tolerance", "-5", 0, "taille_tolerance"]]) {
    await page.fill(champ, tape);
    await page.locator(champ).press("Tab");
    await moteur.attendreRecord(page, (r) => vue(r)[membre] === borne);
    await expect(page.locator(champ), champ).toHaveValue(String(borne));
  }

  // The engine refuses to take the head size with nobody measured in the zone: its sentence
  // shows under the form.
  await page.locator("#ap-zone-taille-capturer").click();
  await expect(page.locator("#ap-zone-refus")).toContainText("personne n'est mesuré dans la zone");
  await page.locator("#ap-zone-form").screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "autopilot-regles-de-zone.png") });

  page.once("dialog", (d) => d.accept());
  await page.locator("#ap-zone-supprimer").click();
  await moteur.attendreRecord(page, (r) => !r.autopilot.zones.some((z) => z.id === zone.id));
});

test("un projet enregistré sous un nom, un autre ouvert, puis le premier rouvert : mêmes zones", async ({ page }) => {
  await ouvrirPanneau(page);
  await attendreImage(page, 2);
  await page.locator("#ap-dessiner").click();
  await glisser(page, 2, [0.1, 0.1], [0.4, 0.5]);
  await moteur.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 2 && proche(z.rect, [0.1, 0.1, 0.3, 0.4])));
  await page.locator("#ap-dessiner").click();

  await page.fill("#ap-projet-nom", "Conférence");
  await page.locator("#ap-projet-enregistrer").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.projet === "Conférence" && r.autopilot.projets.includes("Conférence"));
  await expect(page.locator("#ap-journal")).toContainText("Projet « Conférence » enregistré");
  await expect(page.locator("#ap-projet")).toContainText("Conférence");
  const avant = (await moteur.record(page)).autopilot.zones.map((z) => [z.camera_id, z.rect]);

  // Another project, empty.
  await page.fill("#ap-projet-nom", "Répétition");
  await page.locator("#ap-projet-nouveau").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.projet === "Répétition" && r.autopilot.zones.length === 0);
  await expect(page.locator("#ap-zones")).toContainText("Aucune zone");

  // The first one again.
  await page.selectOption("#ap-projets", "Conférence");
  await page.locator("#ap-projet-ouvrir").click();
  const r = await moteur.attendreRecord(page, (r) => r.autopilot.projet === "Conférence" && r.autopilot.zones.length === avant.length);
  expect(r.autopilot.zones.map((z) => [z.camera_id, z.rect])).toEqual(avant);
  await expect(page.locator("#ap-journal")).toContainText("Projet « Conférence » chargé");
  await expect(page.locator("#ap-zones li[data-zone]")).toHaveCount(avant.length);

  // Deleted from the list, after the operator says yes.
  await page.selectOption("#ap-projets", "Répétition");
  page.once("dialog", (d) => d.accept());
  await page.locator("#ap-projet-supprimer").click();
  await moteur.attendreRecord(page, (r) => !r.autopilot.projets.includes("Répétition"));
  await expect(page.locator('#ap-projets option[value="Répétition"]')).toHaveCount(0);
});

test("le plan d'une zone mémorisé prend le numéro 1 ; Maj+1 l'envoie et le bouton aussi ; armé, il met l'Auto pilot en pause", async ({ page }) => {
  await ouvrirPanneau(page);
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await attendreImage(page, 2);
  await page.locator("#ap-dessiner").click();
  await glisser(page, 2, [0.5, 0.5], [0.9, 0.9]);
  const r = await moteur.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 2 && proche(z.rect, [0.5, 0.5, 0.4, 0.4])));
  await page.locator("#ap-dessiner").click();
  const zone = r.autopilot.zones.find((z) => z.camera_id === 2 && proche(z.rect, [0.5, 0.5, 0.4, 0.4]));
  await page.locator('#ap-zones li[data-zone="' + zone.id + '"]').click();
  await page.locator("#ap-zone-plan").click();
  const r2 = await moteur.attendreRecord(page, (r) => typeof (r.autopilot.zones.find((z) => z.id === zone.id) || {}).plan_num === "number");
  expect(r2.autopilot.zones.find((z) => z.id === zone.id).plan_num).toBe(1);
  await expect(page.locator('#ap-plans [data-numero="1"]')).toBeVisible();
  await page.locator("body").press("Shift+1");
  await moteur.attendreRecord(page, (r) => r.studio.program === 2);
  // A number with no shot is refused with its sentence.
  await page.locator("body").press("Shift+9");
  await expect(page.locator("#ap-journal")).toContainText("Aucun plan n° 9");

  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await page.locator('#ap-plans [data-numero="1"]').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 2);

  // Armed, a shot taken by hand suspends the Auto pilot; "Reprendre" gives it back.
  await page.locator("#ap-arme").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.actif === true && r.autopilot.suspendu === false);
  await expect(page.locator("#ap-etat")).toHaveText("Armé");
  await expect(page.locator("#ap-reprendre")).toBeDisabled();
  await page.locator("body").press("Shift+1");
  await moteur.attendreRecord(page, (r) => r.autopilot.suspendu === true);
  await expect(page.locator("#ap-etat")).toHaveText("En pause");
  await page.locator("#ap-reprendre").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.suspendu === false);
  await expect(page.locator("#ap-etat")).toHaveText("Armé");
  await page.locator("#ap-arme").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.actif === false);
});

test("les réglages du réalisateur et la disposition des cartes se relisent dans la télémétrie", async ({ page }) => {
  await ouvrirPanneau(page);
  await page.fill("#ap-r-plan_maximum_s", "42");
  await page.locator("#ap-r-plan_maximum_s").press("Tab");
  await moteur.attendreRecord(page, (r) => r.autopilot.reglages.plan_maximum_s === 42);
  const avant = (await moteur.record(page)).autopilot.reglages.couverture;
  await page.locator("#ap-r-couverture").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.reglages.couverture === !avant);
  await expect(page.locator("#ap-r-couverture")).toBeChecked({ checked: !avant });
  await page.selectOption("#ap-r-choix_divertissement", "circulaire");
  await moteur.attendreRecord(page, (r) => r.autopilot.reglages.choix_divertissement === "circulaire");
  await page.selectOption("#ap-disposition-telephone", "libre");
  await moteur.attendreRecord(page, (r) => r.autopilot.regie_disposition.telephone.mode === "libre");
  // Shown again after a reload, from the engine.
  await page.reload();
  await page.locator("#onglet-autopilot").click();
  await expect(page.locator("#ap-r-plan_maximum_s")).toHaveValue("42");
  await expect(page.locator("#ap-disposition-telephone")).toHaveValue("libre");
  await expect(page.locator("#ap-r-choix_divertissement")).toHaveValue("circulaire");
});

// A motorised camera: the simulated ONVIF camera beside the engine, its motors as the engine's.
test.describe("sur une caméra motorisée", () => {
  const motorise = new Moteur({
    cameras: [{ nom: "Fixe", couleur: "gray" }],
    // Its stdin held open by a pipe: the camera stops when its stdin closes.
    processus: [{ nom: "tribune", commande: path.join(dossierBuild(), "tests", "outils", "camera_simulee"), args: ["--personne", "0"], stdin: "pipe", pret: /"pret":true/ }],
    preparer: async (m) => {
      const pret = JSON.parse(m.processus.tribune.sortie.split("\n").find((l) => l.includes('"pret":true')));
      m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
      const carnet = path.join(m.donnees, "cameras.json");
      const livre = JSON.parse(fs.readFileSync(carnet, "utf8"));
      livre.cameras.push({ id: 2, name: "Tribune", index: 0, label: "", autostart: false, kind: "rtsp", url: pret.rtsp, role: "ptz" });
      livre.next_id = 3;
      fs.writeFileSync(carnet, JSON.stringify(livre, null, 2), { mode: 0o600 });
      m.cameras.push({ id: 2, nom: "Tribune", url: pret.rtsp, kind: "rtsp" });
    },
  });
  test.beforeAll(async () => {
    test.setTimeout(120000);
    await motorise.demarrer();
  });
  // The simulated camera's latest line: where it is, and whether it still moves.
  const derniere = () => {
    const lignes = motorise.processus.tribune.sortie.split("\n").filter((l) => l.includes('"position"'));
    return lignes.length ? JSON.parse(lignes[lignes.length - 1]) : null;
  };
  test.afterAll(async () => motorise.arreter());

  test("une zone tracée reste à sa place dans la pièce quand la caméra tourne", async ({ page }) => {
    test.setTimeout(90000);
    await motorise.connecter(page);
    await page.locator("#onglet-autopilot").click();
    await motorise.attendreRecord(page, (r) => r.autopilot && (r.studio.cameras.find((c) => c.id === 2) || {}).has_ptz === true, 30000);
    await attendreImage(page, 2);
    // A motorised camera takes a zone only once its rest pose is known.
    await page.locator('.ap-camera[data-camera="2"] .ap-veille-capturer').click();
    await motorise.attendreRecord(page, (r) => r.autopilot.plans["2"] && r.autopilot.plans["2"].veille === true);
    await expect(page.locator('.ap-camera[data-camera="2"] .ap-veille')).toHaveText("Pose de veille mémorisée");
    await page.locator("#ap-dessiner").click();
    await glisser(page, 2, [0.4, 0.4], [0.6, 0.7]);
    const r = await motorise.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 2 && Array.isArray(z.rect)));
    const zone = r.autopilot.zones.find((z) => z.camera_id === 2);
    expect(proche(zone.rect, [0.4, 0.4, 0.2, 0.3]), JSON.stringify(zone.rect)).toBe(true);
    expect(zone.ancree).toBe(true);
    await page.locator("#ap-dessiner").click();

    // The camera turned right by hand: the zone goes left on the picture, its size kept.
    const tribune = motorise.processus.tribune;
    const deja = tribune.sortie.length;
    await motorise.commande({ action: "camera_ptz", camera_id: 2, kind: "move", pan: 0.5, tilt: 0 });
    await expect.poll(() => /"bouge":true/.test(tribune.sortie.slice(deja)), { timeout: 10000 }).toBe(true);
    await motorise.commande({ action: "camera_ptz", camera_id: 2, kind: "stop" });
    await expect.poll(() => /"bouge":false/.test(tribune.sortie.slice(deja)), { timeout: 10000 }).toBe(true);
    const apres = await motorise.attendreRecord(page, (r) => {
      const z = r.autopilot.zones.find((x) => x.id === zone.id);
      return z && Array.isArray(z.rect) && z.rect[0] < zone.rect[0] - 0.03;
    });
    const z = apres.autopilot.zones.find((x) => x.id === zone.id);
    expect(Math.abs(z.rect[1] - zone.rect[1])).toBeLessThan(0.02);
    expect(Math.abs(z.rect[3] - zone.rect[3])).toBeLessThan(0.02);
  });

  test("un mouvement créé depuis la pose de la caméra s'essaie, et son direct est refusé quand la caméra est à l'antenne", async ({ page }) => {
    test.setTimeout(90000);
    await motorise.connecter(page);
    await page.locator("#onglet-autopilot").click();
    const bloc = page.locator('.ap-camera[data-camera="2"]');
    await bloc.locator(".ap-depart").click();
    await motorise.attendreRecord(page, (r) => (r.autopilot.plans["2"] || {}).divert_brouillon?.includes("depart"));
    await expect(bloc.locator(".ap-creer")).toBeEnabled();
    await bloc.locator(".ap-creer").click();
    const r = await motorise.attendreRecord(page, (r) => (r.autopilot.plans["2"] || {}).divertissements?.length === 1);
    const d = r.autopilot.plans["2"].divertissements[0];
    await expect(page.locator("#ap-journal")).toContainText("créé sur Tribune");
    const ligne = bloc.locator('.ap-mouvement[data-divert="' + d.id + '"]');
    await ligne.locator(".ap-v_pan").fill("0.4");
    await ligne.locator(".ap-v_pan").press("Tab");
    await ligne.locator(".ap-duree").fill("1");
    await ligne.locator(".ap-duree").press("Tab");
    await motorise.attendreRecord(page, (r) => {
      const x = r.autopilot.plans["2"].divertissements.find((y) => y.id === d.id);
      return x && x.v_pan === 0.4 && x.duree_s === 1;
    });

    // Tried off air: the camera travels, then the try ends.
    const tribune = motorise.processus.tribune;
    const deja = tribune.sortie.length;
    await bloc.locator('.ap-mouvement[data-divert="' + d.id + '"] .ap-essayer').click();
    await expect.poll(() => /"bouge":true/.test(tribune.sortie.slice(deja)), { timeout: 15000 }).toBe(true);
    // A record read before the click also shows no trial: the end is dated by its line.
    await expect(page.locator("#ap-journal")).toContainText("— essai terminé", { timeout: 30000 });
    await motorise.attendreRecord(page, (r) => r.autopilot.divert_essai === null, 30000);
    await expect.poll(() => derniere()?.bouge, { timeout: 15000 }).toBe(false);

    // On air, its live play is refused with the engine's sentence.
    await page.locator('.tuile[data-camera="2"] .tuile__antenne').click();
    const r2 = await motorise.attendreRecord(page, (r) => r.studio.program === 2 && r.autopilot.divert_direct_refus[String(d.id)]);
    const phrase = r2.autopilot.divert_direct_refus[String(d.id)];
    await expect(bloc.locator('.ap-mouvement[data-divert="' + d.id + '"] .ap-refus')).toHaveText(phrase);
    await bloc.locator('.ap-mouvement[data-divert="' + d.id + '"] .ap-direct').click();
    await expect(page.locator("#ap-mouvement-resultat")).toHaveText(phrase);
  });
  test("un plan mémorisé sur la caméra motorisée, pris par sa touche : la caméra y va hors antenne et on coupe sur elle à l'arrivée", async ({ page }) => {
    test.setTimeout(90000);
    const tribune = motorise.processus.tribune;
    // The camera's latest position, from its own lines.
    const position = () => derniere()?.position ?? null;
    const immobile = (depuis) => /"bouge":false/.test(tribune.sortie.slice(depuis));
    await motorise.connecter(page);
    await page.locator("#onglet-autopilot").click();
    await motorise.attendreRecord(page, (r) => r.autopilot && (r.studio.cameras.find((c) => c.id === 2) || {}).has_ptz === true, 30000);
    await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
    await motorise.attendreRecord(page, (r) => r.studio.program === 1);
    await attendreImage(page, 2);

    // At its rest pose, facing the person.
    const bloc = page.locator('.ap-camera[data-camera="2"]');
    if (!(await motorise.record(page)).autopilot.plans["2"]?.veille) {
      await bloc.locator(".ap-veille-capturer").click();
      await motorise.attendreRecord(page, (r) => r.autopilot.plans["2"] && r.autopilot.plans["2"].veille === true);
    }
    const repos = (await motorise.record(page)).autopilot.plans["2"].veille_pose;
    await bloc.locator(".ap-veille-aller").click();
    await expect.poll(() => {
      const l = derniere();
      return !!l && !l.bouge && Math.abs(l.position.pan - repos.pan) < 0.01 && Math.abs(l.position.tilt - repos.tilt) < 0.01;
    }, { timeout: 15000 }).toBe(true);

    // A zone there, and its shot memorised from the camera's pose. The new zone is known by its
    // number and its height and size: it is anchored from the engine's last reading of the pose,
    // which may predate the simulated camera's jump back to rest (its moves take no time), so it
    // may show shifted sideways from where it was drawn.
    const avant = new Set((await motorise.record(page)).autopilot.zones.map((z) => z.id));
    await page.locator("#ap-dessiner").click();
    await glisser(page, 2, [0.35, 0.3], [0.65, 0.9]);
    const nouvelle = (r) => r.autopilot.zones.find((z) => z.camera_id === 2 && !avant.has(z.id) && Array.isArray(z.rect) &&
      proche(z.rect.slice(1), [0.3, 0.3, 0.6], 0.02));
    const r = await motorise.attendreRecord(page, (r) => !!nouvelle(r));
    await page.locator("#ap-dessiner").click();
    const zone = nouvelle(r);
    await page.locator('#ap-zones li[data-zone="' + zone.id + '"]').click();
    await page.fill("#ap-zone-nom", "Lutrin");
    await page.locator("#ap-zone-nom").press("Tab");
    await page.locator("#ap-zone-plan").click();
    const r2 = await motorise.attendreRecord(page, (r) => {
      const z = r.autopilot.zones.find((x) => x.id === zone.id);
      return z && z.nom === "Lutrin" && typeof z.plan_num === "number";
    }, 20000);
    const numero = r2.autopilot.zones.find((x) => x.id === zone.id).plan_num;
    await expect(page.locator('#ap-plans [data-numero="' + numero + '"]')).toContainText("Lutrin");

    // Turned away by hand, the person out of its picture.
    let deja = tribune.sortie.length;
    await motorise.commande({ action: "camera_ptz", camera_id: 2, kind: "move", pan: 0.5, tilt: 0 });
    await expect.poll(() => { const p = position(); return !!p && p.pan_deg - (repos.pan_deg ?? 0) > 25; }, { timeout: 15000 }).toBe(true);
    await motorise.commande({ action: "camera_ptz", camera_id: 2, kind: "stop" });
    await expect.poll(() => immobile(deja), { timeout: 10000 }).toBe(true);

    // Every record the page receives from now on: what is on air while the shot is joined.
    await page.evaluate(() => {
      window.__vus = [];
      window.vistrel.lien.surRecord((r) => window.__vus.push([r.studio.program, r.autopilot.plan_en_route]));
    });
    deja = tribune.sortie.length;
    await page.locator("body").press("Shift+" + numero);
    await expect(page.locator("#ap-journal")).toContainText("Plan « Lutrin » : placement hors antenne");
    await motorise.attendreRecord(page, (r) => r.studio.program === 2 && r.autopilot.plan_en_route === null, 20000);
    await expect(page.locator("#ap-journal")).toContainText("Plan « Lutrin » à l'antenne");
    const vus = await page.evaluate(() => window.__vus);
    const premier = vus.findIndex(([pgm]) => pgm === 2);
    expect(premier, JSON.stringify(vus)).toBeGreaterThanOrEqual(0);
    // Until the cut the fixed camera stayed on air; from the cut on, no shot is being joined.
    expect(vus.slice(0, premier).every(([pgm]) => pgm === 1), JSON.stringify(vus)).toBe(true);
    expect(vus.slice(premier).every(([, enRoute]) => enRoute === null), JSON.stringify(vus)).toBe(true);
    // The camera is back at its shot, and the programme shows the person it frames.
    const p = position();
    expect(Math.abs(p.pan - repos.pan), JSON.stringify(p)).toBeLessThan(0.01);
    await expect.poll(async () => primaire(await couleurProgramme(page, { x: 0.46, y: 0.55, l: 0.08, h: 0.15 })), { timeout: 15000 }).toBe("vert");
  });
});

// The test detection model sees the green patch that walks onto the stage clip and stands there
// as a person.
test.describe("armé avec le modèle d'essai", () => {
  const arme = new Moteur({ cameras: [{ nom: "Salle", couleur: "gray" }] });
  test.beforeAll(async () => {
    test.setTimeout(120000);
    const modeles = path.join(arme.dossier, "modeles");
    fs.mkdirSync(modeles, { recursive: true });
    const sortie = JSON.parse(execFileSync(path.join(dossierBuild(), "tests", "outils", "modeles_essai"), [modeles]).toString().trim().split("\n").pop());
    arme.options.config = Object.entries(sortie.config).map(([k, v]) => k + ": " + JSON.stringify(v)).join("\n") + "\n";
    arme.options.cameras = [{ nom: "Salle", couleur: "gray" }, { nom: "Scène", fichier: sortie.clip_passe }];
    await arme.demarrer();
  });
  test.afterAll(async () => arme.arreter());

  test("la tache qui entre dans une zone change sa phase sur la page et le réalisateur met sa caméra à l'antenne", async ({ page }) => {
    test.setTimeout(120000);
    await arme.connecter(page);
    await page.locator("#onglet-autopilot").click();
    await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
    await arme.attendreRecord(page, (r) => r.studio.program === 1 && r.autopilot);
    await attendreImage(page, 2);
    await page.locator("#ap-dessiner").click();
    await glisser(page, 2, [0.02, 0.1], [0.98, 0.9]);
    const r = await arme.attendreRecord(page, (r) => r.autopilot.zones.some((z) => z.camera_id === 2));
    const zone = r.autopilot.zones.find((z) => z.camera_id === 2);
    await page.locator("#ap-dessiner").click();
    await arme.attendreRecord(page, (r) => r.models_ready === true || r.autopilot.plan_courant.raison !== "modèles en cours de chargement", 60000);

    // The box shows the engine's state, not the click: a click, then the record.
    await page.locator("#ap-arme").click();
    await arme.attendreRecord(page, (r) => r.autopilot.actif === true);
    await expect(page.locator("#ap-etat")).toHaveText("Armé");
    const ligne = page.locator('#ap-zones li[data-zone="' + zone.id + '"] .ap-zone__phase');
    await expect(ligne).not.toHaveText("au repos", { timeout: 40000 });
    // The "À suivre" board shows the zone's row with the director's own sentence.
    const rangee = page.locator('#ap-a-suivre li[data-zone="' + zone.id + '"]');
    await expect.poll(async () => {
      const l = ((await arme.record(page)).autopilot.a_suivre || []).find((x) => x.zone_id === zone.id);
      if (!l || !l.moment || (await rangee.count()) === 0) return false;
      const texte = await rangee.textContent();
      return texte.includes(l.zone) && texte.includes(l.moment);
    }, { timeout: 20000 }).toBe(true);
    await arme.attendreRecord(page, (r) => r.studio.program === 2, 40000);
    // The shot on air and its reason as the view gives them.
    await expect.poll(async () => {
      const pc = (await arme.record(page)).autopilot.plan_courant;
      const texte = await page.locator("#ap-raison").textContent();
      return pc.zone_id !== null ? (await page.locator("#ap-antenne").textContent()).includes(pc.zone) : texte.includes(pc.raison);
    }, { timeout: 10000 }).toBe(true);
    // Never an empty reason, its own shot on air or not.
    await expect(page.locator("#ap-raison")).not.toHaveText("");

    // Off again: the switch reads the engine back, and the director's last shot is no longer
    // shown as its own.
    await page.locator("#ap-arme").click();
    await arme.attendreRecord(page, (r) => r.autopilot.actif === false);
    await expect(page.locator("#ap-etat")).toHaveText("Désarmé");
    await expect(page.locator("#ap-antenne")).toHaveText("À l'antenne : aucun plan de l'Auto pilot");
    await expect(page.locator("#ap-raison")).toHaveText("Auto pilot désarmé");
    await expect(page.locator("#ap-plan-barre .ap-barre")).toHaveClass(/ap-barre--vide/);
  });
});
