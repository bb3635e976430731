// An engine in the simulated camera's own network (tests/outils/camera_simulee --espace), reached
// from the test through the camera's relay on a free port: the machine's cards, discovery and the
// phone door seen as on a home network. Started for the whole file, stopped after it:
//   const { dansLeReseauDeLaCamera } = require("./outils/espace");
//   const espace = dansLeReseauDeLaCamera();
//   test("…", async ({ page }) => {
//     test.skip(espace.refus !== null, "espaces réseau refusés : " + espace.refus);
//     await espace.moteur.connecter(page); …
// `refus` is the camera's reason when the machine refuses network namespaces (the engine is then
// not started).
const fs = require("fs");
const path = require("path");
const { test, Moteur, Processus, portLibre } = require("./moteur");
const { dossierBuild } = require("./chemins");

// The engine runs in the camera's network, reached through the camera's relay.
class MoteurEspace extends Moteur {
  programme() {
    const reel = super.programme();
    const lanceur = path.join(this.dossier, "moteur-espace.sh");
    fs.writeFileSync(lanceur, "#!/bin/sh\nexec nsenter --net=" + JSON.stringify(this.espace) + " -- " + JSON.stringify(reel) + ' "$@"\n', { mode: 0o700 });
    return lanceur;
  }
}

function dansLeReseauDeLaCamera() {
  const espace = { camera: null, moteur: null, refus: null };
  test.beforeAll(async () => {
    test.setTimeout(120000);
    const port = await portLibre();
    // The camera stops when its stdin closes: a pipe holds it.
    espace.camera = new Processus("camera_simulee", path.join(dossierBuild(), "tests", "outils", "camera_simulee"),
      ["--espace", "--relais", String(port)], { stdin: "pipe" });
    espace.camera.demarrer();
    const pret = await espace.camera.attendreJson((o) => o.pret === true || "refus" in o);
    if (pret.refus) {
      espace.refus = pret.refus;
      return;
    }
    espace.moteur = new MoteurEspace({ cameras: [{ nom: "Rouge", couleur: "red" }],
      env: { DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/vistrel-bus" } });
    espace.moteur.espace = pret.espace;
    espace.moteur.port = port;
    await espace.moteur.demarrer();
  });
  test.afterAll(async () => {
    test.setTimeout(60000);
    // The engine first: it lives in the camera's namespaces.
    if (espace.moteur) await espace.moteur.fermer();
    if (espace.camera) await espace.camera.arreter(30);
  });
  return espace;
}

module.exports = { dansLeReseauDeLaCamera };
