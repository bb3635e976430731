// The tests' own PulseAudio server, in a fresh folder that is also the engine's HOME: its ALSA
// configuration there (`asoundrc`) names the inputs and outputs the engine sees, its null sinks
// are the `modules` lines. In a test file:
//   const pulse = serveurPulse({ asoundrc: 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n',
//     modules: "load-module module-null-sink sink_name=micro rate=44100 channels=2\n" });
//   const moteur = moteurSurPulse(pulse);
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { test, moteurPartage, pause } = require("./moteur");

const PULSE = "/usr/bin/pulseaudio";

function serveurPulse({ asoundrc, modules }) {
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "page-pulse-"));
  const run = path.join(dossier, "run");
  fs.mkdirSync(run, { mode: 0o700 });
  fs.writeFileSync(path.join(dossier, "client.conf"), "autospawn = no\n");
  fs.writeFileSync(path.join(dossier, ".asoundrc"), asoundrc);
  fs.writeFileSync(path.join(dossier, "serveur.pa"),
    "load-module module-native-protocol-unix socket=" + run + "/native auth-anonymous=1\n" + modules);
  const env = {
    HOME: dossier,
    XDG_RUNTIME_DIR: run,
    PULSE_SERVER: "unix:" + run + "/native",
    PULSE_CLIENTCONFIG: path.join(dossier, "client.conf"),
  };
  return {
    present: fs.existsSync(PULSE),
    dossier,
    env,
    processus: { nom: "pulse", commande: PULSE, env, args: ["-n", "--daemonize=no", "--exit-idle-time=-1",
      "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", path.join(dossier, "serveur.pa")] },
    // Until the server answers.
    async attendre() {
      for (let i = 0; i < 200; i++) {
        try {
          execFileSync("pactl", ["info"], { env: { ...process.env, ...env }, stdio: "ignore", timeout: 2000 });
          return;
        } catch (e) {
          await pause(50);
        }
      }
    },
    effacer() {
      fs.rmSync(dossier, { recursive: true, force: true });
    },
  };
}

// The file's engine on that server, with a red camera unless `options` names others: the server
// started and answering before the engine, the file skipped where PulseAudio (or what `present`
// also needs) is absent, `preparer` once the server answers, `fin` before the folder is removed.
function moteurSurPulse(pulse, { present = pulse.present, env = {}, preparer, fin, ...options } = {}) {
  const moteur = moteurPartage({
    cameras: [{ nom: "Rouge", couleur: "red" }],
    ...options,
    env: { ...pulse.env, ...env },
    processus: present ? [pulse.processus] : [],
    preparer: async () => {
      await pulse.attendre();
      if (preparer) await preparer();
    },
  });
  test.beforeAll(() => test.skip(!present, "PulseAudio absent"));
  test.afterAll(async () => {
    if (fin) await fin();
    pulse.effacer();
  });
  return moteur;
}

// The configuration's devices: an ALSA input that records a sink's monitor, an ALSA output that
// plays into a sink, and the null sinks themselves at the live sound's rate.
const entreeAlsa = (nom, sink) => "pcm." + nom + ' { type pulse; device "' + sink + '.monitor" }\n';
const sortieAlsa = (nom, sink = nom) => "pcm." + nom + ' { type asym; playback.pcm { type pulse; device "' + sink + '" } }\n';
const puitsNuls = (noms) => noms.map((n) => "load-module module-null-sink sink_name=" + n + " rate=44100 channels=2\n").join("");

module.exports = { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls };
