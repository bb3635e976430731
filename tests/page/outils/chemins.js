// Where the page tests find the build, the browser and their artefacts.
const fs = require("fs");
const path = require("path");

const SOURCE = path.resolve(__dirname, "..", "..", "..");

function dossierBuild() {
  return path.resolve(process.env.VISTREL_BUILD_DIR || path.join(SOURCE, "build"));
}

// Debian's chromium on PATH, or the one VISTREL_CHROMIUM names.
function chromium() {
  if (process.env.VISTREL_CHROMIUM) return process.env.VISTREL_CHROMIUM;
  for (const d of (process.env.PATH || "/usr/bin:/bin").split(":")) {
    for (const nom of ["chromium", "chromium-browser"]) {
      const p = path.join(d, nom);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) {
        // next
      }
    }
  }
  throw new Error("chromium introuvable sur PATH : installez le paquet Debian chromium (scripts/installer.sh)");
}

function dossierArtefacts(...sous) {
  const d = path.join(dossierBuild(), "tests", "artefacts", "page", ...sous);
  fs.mkdirSync(d, { recursive: true });
  return d;
}

module.exports = { SOURCE, dossierBuild, chromium, dossierArtefacts };
