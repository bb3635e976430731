// An engine stopped or killed during a live, the page left open at 1366×768 on the Live tab:
// the live, its destinations, the top bar, the tiles and the state line say their state is
// unknown, and keep saying it while the page's readings fail, never on air nor online. An
// engine that stops answering on an open link is out of reach too, until its records come back.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { test, expect, Moteur, pause } = require("./outils/moteur");

test.use({ viewport: { width: 1366, height: 768 } });

// What the operator reads of the states the engine owned.
function lecture() {
  const t = (s) => {
    const e = document.querySelector(s);
    return e ? e.textContent.trim() : null;
  };
  const direct = document.getElementById("etat-direct");
  return {
    direct: t("#direct-etat"),
    duree: t("#direct-duree"),
    destination: t('.direct__statut[data-cible="file"]'),
    barre: direct.hidden ? "" : direct.textContent.trim(),
    tuile: t(".tuile__etat"),
    mesures: t(".tuile__mesures"),
    statut: t("#etat-statut"),
    message: t("#direct-message"),
    lancer: document.getElementById("direct-lancer").disabled,
    arreter: document.getElementById("direct-arreter").disabled,
  };
}

// Any of them still saying the engine is live or the camera online.
function affirme(l) {
  const fautes = [];
  if (/en direct/i.test(l.direct) || /depuis/.test(l.duree)) fautes.push("direct : " + l.direct + " " + l.duree);
  if (/en direct/i.test(l.destination || "")) fautes.push("destination : " + l.destination);
  if (l.barre === "● Direct") fautes.push("barre : " + l.barre);
  if (/en ligne/i.test(l.tuile) || /i\/s/.test(l.mesures)) fautes.push("tuile : " + l.tuile + " " + l.mesures);
  if (l.statut === "Actif") fautes.push("statut : " + l.statut);
  if (/Diffusion démarrée/.test(l.message || "")) fautes.push("message : " + l.message);
  if (!l.lancer) fautes.push("« Passer en direct » possible");
  return fautes;
}

// An engine live to an MP4 folder, the page on its Live tab, everything said live and online.
async function enDirect(moteur, page, dossier) {
  await moteur.demarrer();
  await moteur.connecter(page);
  await page.locator("#onglet-direct").click();
  await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
  await expect(page.locator("#direct-etat")).toContainText("🔴 En direct", { timeout: 30000 });
  await expect(page.locator('.direct__statut[data-cible="file"]')).toContainText("en direct", { timeout: 30000 });
  await expect(page.locator("#etat-direct")).toHaveText("● Direct");
  await expect(page.locator(".tuile__etat")).toHaveText("En ligne");
  await expect(page.locator(".tuile__mesures")).toContainText("i/s");
  await expect(page.locator("#etat-statut")).toHaveText("Actif");
  await expect(page.locator("#direct-message")).toContainText("Diffusion démarrée", { timeout: 20000 });
}

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`après ${signal} du moteur en direct, la page dit l'état inconnu, jamais en direct ni en ligne`, async ({ page }) => {
    test.setTimeout(180000);
    const moteur = new Moteur({ cameras: [{ nom: "Rouge", couleur: "red" }] });
    const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "mp4-perdu-"));
    try {
      await enDirect(moteur, page, dossier);

      if (signal === "SIGTERM") {
        await moteur.arreter();
      } else {
        process.kill(-moteur.moteur.enfant.pid, "SIGKILL");
        await moteur.moteur.fin;
      }
      await expect(page.locator("#bandeau-lien")).toContainText("Liaison avec le moteur coupée", { timeout: 20000 });
      await expect(page.locator("#direct-etat")).toHaveText("État inconnu : liaison avec le moteur coupée");
      await expect(page.locator("#direct-duree")).toHaveText("");
      // Killed, the engine's last word was live; stopped, it may have ended the live first and
      // said so (no destination left, not live in its last record).
      if (signal === "SIGKILL") {
        await expect(page.locator('.direct__statut[data-cible="file"]')).toHaveText("Enregistrement MP4 : état inconnu");
        await expect(page.locator("#etat-direct")).toBeVisible();
        await expect(page.locator("#etat-direct")).toHaveText("Direct : état inconnu");
      } else {
        const l = await page.evaluate(lecture);
        expect([null, "Enregistrement MP4 : état inconnu"]).toContain(l.destination);
        expect(["", "Direct : état inconnu"]).toContain(l.barre);
      }
      await expect(page.locator(".tuile__etat")).toHaveText("État inconnu");
      await expect(page.locator(".tuile__mesures")).toHaveText("");
      await expect(page.locator("#etat-statut")).toHaveText("État inconnu");
      // Nothing can be sent to an engine out of reach.
      await expect(page.locator("#direct-lancer")).toBeDisabled();
      await expect(page.locator("#direct-arreter")).toBeDisabled();

      // Over several of the panel's failed readings (one a second), none of them says otherwise.
      const vues = [];
      for (let i = 0; i < 25; i++) {
        const l = await page.evaluate(lecture);
        for (const f of affirme(l)) vues.push(f);
        await pause(200);
      }
      expect(vues).toEqual([]);
      expect(affirme(await page.evaluate(lecture))).toEqual([]);
    } finally {
      await moteur.fermer();
      fs.rmSync(dossier, { recursive: true, force: true });
    }
  });
}

test("un moteur qui ne répond plus, liaison ouverte, a un état inconnu jusqu'au retour de sa télémétrie", async ({ page }) => {
  test.setTimeout(180000);
  const moteur = new Moteur({ cameras: [{ nom: "Rouge", couleur: "red" }] });
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "mp4-muet-"));
  const groupe = () => -moteur.moteur.enfant.pid;
  try {
    await enDirect(moteur, page, dossier);
    process.kill(groupe(), "SIGSTOP");
    try {
      await expect(page.locator("#bandeau-lien")).toContainText("Le moteur ne répond plus", { timeout: 20000 });
      await expect(page.locator("#direct-etat")).toHaveText("État inconnu : le moteur ne répond plus");
      await expect(page.locator('.direct__statut[data-cible="file"]')).toHaveText("Enregistrement MP4 : état inconnu");
      await expect(page.locator("#etat-direct")).toHaveText("Direct : état inconnu");
      await expect(page.locator(".tuile__etat")).toHaveText("État inconnu");
      await expect(page.locator("#etat-statut")).toHaveText("État inconnu");
      // The link is still open: a stop may still go out, never a go-live on a state not known.
      await expect(page.locator("#direct-arreter")).toBeEnabled();
      expect(affirme(await page.evaluate(lecture))).toEqual([]);
    } finally {
      process.kill(groupe(), "SIGCONT");
    }
    // Its records back, the states it gives are shown again.
    // A loaded machine's engine may take a while to catch up after so long a pause.
    const retour = { timeout: 30000 };
    await expect(page.locator("#bandeau-lien")).toBeHidden(retour);
    await expect(page.locator(".tuile__etat")).toHaveText("En ligne", retour);
    await expect(page.locator("#etat-statut")).toHaveText("Actif", retour);
    await expect(page.locator("#etat-direct")).toHaveText("● Direct", retour);
    await expect(page.locator("#direct-etat")).toContainText("🔴 En direct", retour);
    await expect(page.locator('.direct__statut[data-cible="file"]')).toContainText("en direct", retour);
  } finally {
    await moteur.fermer();
    fs.rmSync(dossier, { recursive: true, force: true });
  }
});
