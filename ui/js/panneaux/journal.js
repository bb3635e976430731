// The Journal panel: the engine's full journal read by delta while the tab is shown, copied to
// the clipboard for a support request, cleared; the engine's version; the engine stopped once
// confirmed.
import { el, zoneMessage, envoyeur, sondage, boiteConfirmation } from "./outils.js";

const PERIODE_MS = 1000;
const LIGNES_MAX = 2000;

export function monter(racine, contexte) {
  const etat = { dernier: 0 };

  const version = el("p", { id: "journal-version", className: "journal__version", textContent: "Version : …" });
  const bCopier = el("button", { type: "button", id: "journal-copier", textContent: "Copier le journal" });
  const bVider = el("button", { type: "button", id: "journal-vider", textContent: "Vider le journal" });
  const bArret = el("button", { type: "button", id: "journal-arreter", className: "journal__arret", textContent: "Arrêter le moteur…" });
  const { element: message, dire } = zoneMessage("journal");
  const lignes = el("ol", { id: "journal-fil", className: "journal__fil", "aria-label": "Journal du moteur", tabIndex: 0 });
  racine.append(version, el("div", { className: "journal__boutons" }, [bCopier, bVider, bArret]), message, lignes);

  const envoyer = envoyeur(contexte, dire);

  function ajouter(nouvelles) {
    if (!nouvelles.length) return;
    const enBas = lignes.scrollHeight - lignes.scrollTop - lignes.clientHeight < 8;
    const f = document.createDocumentFragment();
    for (const l of nouvelles) {
      const li = el("li", { className: "journal__ligne journal__ligne--" + String(l.niveau || "info") });
      li.dataset.seq = String(l.seq);
      const h = new Date((Number(l.t) || 0) * 1000);
      li.append(el("time", { textContent: h.toLocaleTimeString("fr-FR") }), " ", el("span", { textContent: l.texte }));
      f.append(li);
    }
    lignes.append(f);
    while (lignes.children.length > LIGNES_MAX) lignes.firstElementChild.remove();
    if (enBas) lignes.scrollTop = lignes.scrollHeight;
  }

  async function lire() {
    try {
      const d = await contexte.lireJson("/api/journal/fil?depuis=" + etat.dernier);
      // An engine started again numbers from the start: read it whole.
      if (typeof d.dernier === "number" && d.dernier < etat.dernier) {
        lignes.replaceChildren();
        etat.dernier = 0;
        return;
      }
      ajouter(Array.isArray(d.lignes) ? d.lignes : []);
      if (typeof d.dernier === "number") etat.dernier = d.dernier;
    } catch (e) {
      dire(e.message, true);
    }
  }

  async function lireVersion() {
    try {
      const v = await contexte.lireJson("/api/version");
      version.textContent = "Version : " + (v.texte || v.version || "inconnue");
    } catch (e) {
      version.textContent = "Version : " + e.message;
    }
  }

  bCopier.addEventListener("click", async () => {
    try {
      const rep = await contexte.requete("/api/journal");
      const texte = await rep.text();
      await navigator.clipboard.writeText(texte);
      dire("Journal copié dans le presse-papiers (" + texte.split("\n").length + " lignes).");
    } catch (e) {
      dire("Copie impossible : " + e.message, true);
    }
  });

  bVider.addEventListener("click", async () => {
    try {
      await contexte.posterJson("/api/journal/vider", {});
      lignes.replaceChildren();
      dire("Journal vidé.");
      fil.maintenant();
    } catch (e) {
      dire(e.message, true);
    }
  });

  const demander = boiteConfirmation(racine, "journal-confirmer", "journal");
  bArret.addEventListener("click", async () => {
    if (!(await demander("Arrêter le moteur ? La régie, les caméras et les diffusions en cours s'arrêtent.", "Arrêter le moteur"))) return;
    if (envoyer("shutdown", {})) dire("Arrêt demandé…");
  });

  const fil = sondage(contexte, PERIODE_MS, lire, { auChangement: (visible) => { if (visible) lireVersion(); } });
  return {};
}
