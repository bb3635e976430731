// The page's browser tests: Debian's chromium found on PATH (no browser is downloaded), each
// test file with its own engine (outils/moteur.js), the files side by side in workers.
const { defineConfig } = require("@playwright/test");
const { chromium, dossierArtefacts } = require("./outils/chemins");

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: "*.test.js",
  // The tests of one file share its engine and run in order; files run in parallel.
  fullyParallel: false,
  workers: Number(process.env.VISTREL_PAGE_WORKERS || 3),
  timeout: 90000,
  expect: { timeout: 15000 },
  retries: 0,
  reporter: [["list"]],
  outputDir: dossierArtefacts("resultats"),
  use: {
    headless: true,
    viewport: { width: 1600, height: 1000 },
    locale: "fr-FR",
    trace: "off",
    screenshot: "off",
    launchOptions: {
      executablePath: chromium(),
      args: [
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--disable-quic",
        // The monitors play muted video at once, as the control room expects.
        "--autoplay-policy=no-user-gesture-required",
      ],
    },
  },
});
