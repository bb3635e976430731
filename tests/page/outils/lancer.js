// ctest's entry for one test file: a clear failure when the runner is not installed, else
// Playwright's own runner on that file.
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const { dossierArtefacts } = require("./chemins");
const { lieAuParent } = require("./enfant");

const racine = path.resolve(__dirname, "..");
const cli = path.join(racine, "node_modules", "@playwright", "test", "cli.js");
if (!fs.existsSync(cli)) {
  console.error("Playwright absent : scripts/tester.sh l'installe (npm ci dans tests/page)");
  process.exit(1);
}
// Each run has an output folder of its own: the runner empties its folder as it starts, which
// took the folder from under another file's run when ctest runs them side by side.
const fichiers = process.argv.slice(2).filter((a) => a.endsWith(".test.js"));
const nom = fichiers.length === 1 ? path.basename(fichiers[0], ".test.js") : `lancement-${process.pid}`;
const sortie = path.join(dossierArtefacts("resultats"), nom);
// The runner, and with it its workers and what they started, goes with this process when it is
// killed (by ctest past its time).
const r = spawnSync(...lieAuParent(process.execPath, [cli, "test", `--output=${sortie}`, ...process.argv.slice(2)]), {
  cwd: racine,
  stdio: "inherit",
});
process.exit(r.status === null ? 1 : r.status);
