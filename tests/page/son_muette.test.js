// The sound panel on a machine whose ALSA configuration names a PulseAudio sink, not its monitor,
// as an input: the sound library lists it, and its stream start never returns once another input
// records. The panel says that input does not answer, reads the other one, and the control room
// goes on obeying the page meanwhile.
const { test, expect, moteurPartage, pause } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");

const PULSE = "/usr/bin/pulseaudio";
const present = fs.existsSync(PULSE);

// The server's folder is the engine's HOME: the ALSA configuration there names both inputs.
const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "page-pulse-"));
const run = path.join(dossier, "run");
fs.mkdirSync(run, { mode: 0o700 });
fs.writeFileSync(path.join(dossier, "client.conf"), "autospawn = no\n");
fs.writeFileSync(path.join(dossier, ".asoundrc"), 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n' +
  'pcm.puits_ecoute { type pulse; device "micro" }\n');
fs.writeFileSync(path.join(dossier, "serveur.pa"),
  "load-module module-native-protocol-unix socket=" + run + "/native auth-anonymous=1\n" +
  "load-module module-null-sink sink_name=micro rate=44100 channels=2\n");
const ENV_PULSE = {
  HOME: dossier,
  XDG_RUNTIME_DIR: run,
  PULSE_SERVER: "unix:" + run + "/native",
  PULSE_CLIENTCONFIG: path.join(dossier, "client.conf"),
};

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Vert", couleur: "lime" }],
  env: ENV_PULSE,
  processus: present ? [{ nom: "pulse", commande: PULSE, env: ENV_PULSE, args: ["-n", "--daemonize=no", "--exit-idle-time=-1",
    "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", path.join(dossier, "serveur.pa")] }] : [],
  preparer: async () => {
    for (let i = 0; i < 200; i++) {
      try {
        execFileSync("pactl", ["info"], { env: { ...process.env, ...ENV_PULSE }, stdio: "ignore", timeout: 2000 });
        break;
      } catch (e) {
        await pause(50);
      }
    }
  },
});

test.beforeAll(() => test.skip(!present, "PulseAudio absent"));
test.afterAll(() => fs.rmSync(dossier, { recursive: true, force: true }));

test("une entrée qui ne répond pas est dite dans le volet Son, et la régie obéit toujours", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // The panel opened the probe: at once, the control room takes a cut.
  await page.locator('.tuile[data-camera="2"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 2);

  const ligne = (nom) => page.locator("#son-entrees li", { has: page.locator(".son__entree-nom", { hasText: nom }) });
  await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas", { timeout: 40000 });
  await expect(ligne("micro_ecoute").locator(".son__entree-niveau")).toHaveText(/dBFS$/);

  // Once the input is left behind the control room still obeys.
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-muette.png") });
  expect(moteur.journal()).not.toContain("sans passe");
});
