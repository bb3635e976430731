// The simulated motorised camera (tests/outils' camera_simulee) as its own process, with a pipe
// on its stdin (it stops when stdin closes): its report lines, its position, the person it shows.
const { spawn } = require("child_process");
const path = require("path");
const { pause } = require("./moteur");
const { dossierBuild } = require("./chemins");
const { lieAuParent } = require("./enfant");

const OUTILS = path.join(dossierBuild(), "tests", "outils");

class CameraSimulee {
  demarrer() {
    this.lignes = [];
    this.reste = "";
    this.enfant = spawn(...lieAuParent(path.join(OUTILS, "camera_simulee"), ["--personne", "0"]), { stdio: ["pipe", "pipe", "inherit"] });
    this.enfant.stdout.on("data", (d) => {
      this.reste += d.toString();
      let i;
      while ((i = this.reste.indexOf("\n")) >= 0) {
        const l = this.reste.slice(0, i);
        this.reste = this.reste.slice(i + 1);
        try {
          this.lignes.push(JSON.parse(l));
        } catch (e) {
          // not a report
        }
      }
    });
    return this.attendre((l) => l.pret, 0, 20000);
  }

  // The first line from index `depuis` on that satisfies predicat.
  async attendre(predicat, depuis = 0, delai_ms = 15000) {
    const fin = Date.now() + delai_ms;
    while (Date.now() < fin) {
      for (let i = depuis; i < this.lignes.length; i += 1) if (predicat(this.lignes[i])) return this.lignes[i];
      await pause(50);
    }
    throw new Error("ligne de la caméra attendue en vain ; dernières : " + JSON.stringify(this.lignes.slice(-5)));
  }

  ecrire(texte) {
    this.enfant.stdin.write(texte + "\n");
  }

  // Requests of that ONVIF operation ("GetStatus"…) left unanswered from now on, or answered
  // again; once the camera has read the line (it reads its lines in order).
  async tenir(operation) {
    this.ecrire("tenir " + operation);
    await this.position();
  }

  async lacher(operation) {
    this.ecrire("lacher " + operation);
    await this.position();
  }

  async position() {
    const n = this.lignes.length;
    this.ecrire("position");
    return (await this.attendre((l) => l.position, n)).position;
  }

  // Waits until the camera reports it stopped, then its position.
  async immobile() {
    const n = this.lignes.length;
    let p = await this.position();
    if (this.lignes.slice(n).some((l) => l.bouge === true) || (this.lignes.length && this.lignes[this.lignes.length - 1].bouge)) {
      await this.attendre((l) => l.bouge === false, n);
      p = await this.position();
    }
    return p;
  }

  arreter() {
    if (!this.enfant) return;
    this.enfant.stdin.end();
    this.enfant.kill("SIGTERM");
  }
}

module.exports = { CameraSimulee };
