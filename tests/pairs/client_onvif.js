// A standard ONVIF client (npm's onvif) connecting to a camera, for the simulated camera's tests:
// prints on one JSON line what the client kept of the camera once connected.
"use strict";
const { Cam } = require("onvif");

const [hostname, port, username, password] = process.argv.slice(2);
const avertissements = [];

function fin(resultat, code) {
  process.stdout.write(JSON.stringify(resultat) + "\n");
  process.exit(code);
}
// The client throws from its own callbacks when the camera's answers do not fit together.
process.on("uncaughtException", function (e) { fin({ erreur: String((e && e.message) || e), avertissements }, 1); });

const cam = new Cam({ hostname, port: Number(port), username, password, timeout: 10000, autoconnect: false });
cam.on("warning", function (w) { avertissements.push(String(w)); });
cam.connect(function (err) {
  if (err) fin({ erreur: String(err.message || err), avertissements }, 1);
  const actif = this.activeSource;
  fin({
    profils: (this.profiles || []).map(function (p) { return p.$.token; }),
    sources: (this.videoSources || []).map(function (s) { return s.$.token; }),
    actif: actif ? { source: actif.sourceToken, profil: actif.profileToken, largeur: actif.width } : null,
    avertissements,
  }, 0);
});
