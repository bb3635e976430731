// ctest's entry for one test file: a clear failure when the runner is not installed, else
// Playwright's own runner on that file.
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");

const racine = path.resolve(__dirname, "..");
const cli = path.join(racine, "node_modules", "@playwright", "test", "cli.js");
if (!fs.existsSync(cli)) {
  console.error("Playwright absent : scripts/tester.sh l'installe (npm ci dans tests/page)");
  process.exit(1);
}
const r = spawnSync(process.execPath, [cli, "test", ...process.argv.slice(2)], { cwd: racine, stdio: "inherit" });
process.exit(r.status === null ? 1 : r.status);
