// The login page: a device turned away for too many tries is told how long to wait, in the
// server's words, rather than a bare status.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }] });

test("trop d'essais : la page dit combien de temps attendre", async ({ page }) => {
  // Only devices of the home network are paced, never the PC's loopback: the answer is given here.
  await page.route("**/auth/login", (route) =>
    route.fulfill({
      status: 429,
      headers: { "Content-Type": "text/plain; charset=utf-8", "Retry-After": "8" },
      body: "Trop d'essais : réessayez dans 8 s",
    }),
  );
  await page.goto(moteur.url("/login"));
  await page.fill("#cle", "ABCD2345");
  await page.click("button[type=submit]");
  await expect(page.locator("#message")).toHaveText("Trop d'essais : réessayez dans 8 s");
  await page.unroute("**/auth/login");
  await page.fill("#cle", "ABCD2345");
  await page.click("button[type=submit]");
  await expect(page.locator("#message")).toHaveText("Clé ou code incorrect.");
});
