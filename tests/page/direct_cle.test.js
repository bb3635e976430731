// A saved stream key and a changed server address: the engine never lets a key follow a new
// address, and the Live panel says so (the field asks for the key again, the save says the old one
// was not kept, Go live is not sent) rather than promising it unchanged.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Mire", motif: "testsrc2" }] });

async function sauvees() {
  const r = await moteur.api("/api/stream");
  const s = await r.json();
  return s.saved_destinations || [];
}

test("une nouvelle adresse de serveur redemande la clé et l'enregistrement dit qu'elle n'est pas gardée", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-direct").click();
  // The output's height by default is the programme's, its size said.
  await expect(page.locator("#direct-hauteur option[value='0']")).toHaveText(/^Celle du programme \(\d+×\d+\)$/);
  await page.locator("#direct-ajouter").click();
  let ligne = page.locator(".direct__ligne").first();
  await ligne.locator(".direct__cible").selectOption("custom");
  await ligne.locator(".direct__url").fill("rtmp://127.0.0.1:1935/live");
  await ligne.locator(".direct__cle").fill("cle-du-premier-serveur");
  await page.locator("#direct-enregistrer").click();
  await expect.poll(async () => JSON.stringify(await sauvees()), { timeout: 15000 })
    .toBe(JSON.stringify([{ target: "custom", url: "rtmp://127.0.0.1:1935/live", has_key: true }]));

  // The saved row, as the engine gives it back.
  ligne = page.locator(".direct__ligne").first();
  const cle = ligne.locator(".direct__cle");
  const marque = ligne.locator(".direct__marque");
  await expect(cle).toHaveAttribute("placeholder", "•••••• (inchangée si vide)");
  await expect(marque).toHaveText("clé enregistrée");

  // Cases of the address typed: the same server (a trailing slash aside) keeps the key, another
  // one does not.
  const cas = [
    ["rtmp://127.0.0.1:1935/live/", true],
    ["rtmp://127.0.0.1:1936/live", false],
    ["rtmp://127.0.0.1:1935/live", true],
    ["rtmp://autre.exemple/live", false],
  ];
  for (const [adresse, gardee] of cas) {
    await ligne.locator(".direct__url").fill(adresse);
    if (gardee) {
      await expect(cle, adresse).toHaveAttribute("placeholder", "•••••• (inchangée si vide)");
      await expect(marque, adresse).toHaveText("clé enregistrée");
    } else {
      await expect(cle, adresse).toHaveAttribute("placeholder", "Saisissez la clé de ce serveur");
      await expect(marque, adresse).toHaveText("nouvelle adresse : la clé enregistrée ne la suit pas");
    }
  }

  // Go live with the new address and no key: not sent, and said why.
  await page.locator("#direct-lancer").click();
  await expect(page.locator("#direct-message")).toContainText("Direct non lancé : l'adresse du serveur a changé pour Serveur RTMP (adresse)");
  await expect(page.locator("#direct-confirmation")).toBeHidden();

  // Saved so: the engine drops the key, and the page says so plainly.
  await page.locator("#direct-enregistrer").click();
  await expect(page.locator("#direct-message")).toContainText("L'ancienne clé n'a pas été gardée pour Serveur RTMP (adresse)");
  await expect(page.locator("#direct-message")).not.toContainText("inchangée");
  await expect.poll(async () => JSON.stringify(await sauvees()), { timeout: 15000 })
    .toBe(JSON.stringify([{ target: "custom", url: "rtmp://autre.exemple/live", has_key: false }]));
  // The row read back promises no key.
  await expect(page.locator(".direct__ligne .direct__url").first()).toHaveValue("rtmp://autre.exemple/live");
  await expect(page.locator(".direct__ligne .direct__cle").first()).not.toHaveAttribute("placeholder", /inchangée/);
  await expect(page.locator(".direct__ligne .direct__marque").first()).not.toHaveText("clé enregistrée");
  expect((await (await moteur.api("/api/stream")).json()).active).toBeFalsy();
});

test("chaque destination a son mot d'état : refusée à côté d'une autre, en direct sans l'erreur d'une tentative passée", async ({ page }) => {
  // The engine's status as /api/stream gives it: a destination sending again (its last failure
  // still held until its first packet) beside one refused at the start (no worker, no state).
  await page.route("**/api/stream", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({
      active: true, en_cours: true, effective_bitrate: "2500k", saved_destinations: [], config: {},
      destinations: [
        { target: "file", state: "sending", active: true, dropped: 0, error: "Connexion perdue avec le serveur" },
        { target: "custom", active: false, frames_sent: 0, dropped: 0, error: "Adresse refusée : rtmp://exemple.invalide" },
      ],
    }),
  }));
  await moteur.connecter(page);
  await page.locator("#onglet-direct").click();
  await expect(page.locator('.direct__statut[data-cible="file"]')).toHaveText("Enregistrement MP4 : en direct à 2500k");
  await expect(page.locator('.direct__statut[data-cible="custom"]'))
    .toHaveText("Serveur RTMP (adresse) : refusée — erreur : Adresse refusée : rtmp://exemple.invalide");
});
