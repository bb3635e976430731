// Helpers shared by the panels: building elements, the line that answers a gesture, polling a
// route while the tab is shown, and a confirmation box.

// An element with its properties, then its children (given one by one or as lists).
// aria-*, data-*, role and names the element has no property for (e.g. "for") are attributes.
export function el(balise, proprietes = {}, ...enfants) {
  const e = document.createElement(balise);
  for (const [k, v] of Object.entries(proprietes)) {
    if (k.startsWith("aria-") || k.startsWith("data-") || k === "role" || !(k in e)) e.setAttribute(k, v);
    else e[k] = v;
  }
  e.append(...enfants.flat());
  return e;
}

// Whether the engine marks a page-log line as the panel `nom`'s ("son": true, "sources": true…):
// a panel's message line takes these and no other, the page log takes them all.
export function ligneDuVolet(e, nom) {
  return !!e && e[nom] === true;
}

// The last line of a batch of page-log lines that is the panel `nom`'s, worth showing beside its
// controls.
export function dernierMessage(nouvelles, nom) {
  for (let i = nouvelles.length - 1; i >= 0; i--) {
    const e = nouvelles[i];
    if (!ligneDuVolet(e, nom) || typeof e.msg !== "string") continue;
    if (e.level === "debug") continue;
    return { texte: e.msg, erreur: e.level === "error" || e.level === "warn" };
  }
  return null;
}

// Whether a text or number field inside `conteneur` is being edited.
export function enSaisie(conteneur) {
  const a = document.activeElement;
  return !!a && conteneur.contains(a) && a.tagName === "INPUT" && (a.type === "text" || a.type === "number");
}

// The panel's status line (<nom>-message) and `dire(texte, erreur)` that writes it.
export function zoneMessage(nom) {
  const element = el("p", { id: nom + "-message", className: nom + "__message", role: "status", "aria-live": "polite" });
  const dire = (texte, erreur = false) => {
    element.textContent = texte;
    element.classList.toggle(nom + "__message--erreur", erreur);
  };
  return { element, dire };
}

// `contexte.envoyer` that says so on the panel's line when the link is down.
export function envoyeur(contexte, dire, texte = "Moteur injoignable : la demande n'est pas partie.") {
  return (action, membres) => {
    const ok = contexte.envoyer(action, membres);
    if (ok === false) dire(texte, true);
    return ok !== false;
  };
}

// Calls `lire` at once and every periode_ms while the panel's tab is shown, never twice at the
// same time (a call while one is in flight is dropped: the next period reads anew).
// auChangement(visible) runs first at each change of the tab's visibility (and at start when
// shown). Returns { maintenant(), bientot(ms) } for a reading after a gesture.
export function sondage(contexte, periode_ms, lire, { auChangement } = {}) {
  let minuteur = 0;
  let enVol = false;
  const maintenant = async () => {
    if (enVol || !contexte.onglet.visible()) return;
    enVol = true;
    try {
      await lire();
    } finally {
      enVol = false;
    }
  };
  const suivre = (visible) => {
    clearInterval(minuteur);
    minuteur = 0;
    if (auChangement) auChangement(visible);
    if (!visible) return;
    maintenant();
    minuteur = setInterval(maintenant, periode_ms);
  };
  contexte.onglet.surVisibilite(suivre);
  if (contexte.onglet.visible()) suivre(true);
  return { maintenant, bientot: (ms = 300) => setTimeout(maintenant, ms) };
}

// A modal confirmation box (<dialog id>) in `racine`; the function it returns asks it:
// demander(phrase, libelleOui) resolves true on the confirm button, false on "Annuler" or
// Escape. Asked again while open, the first question is answered false.
export function boiteConfirmation(racine, id, nom) {
  const dlg = el("dialog", { id, className: nom + "__dialogue" });
  const phrase = el("p");
  const oui = el("button", { type: "button", className: nom + "__confirmer" });
  const non = el("button", { type: "button", className: nom + "__annuler", textContent: "Annuler" });
  dlg.append(phrase, el("div", { className: nom + "__boutons" }, oui, non));
  racine.append(dlg);
  let reponse = null;
  const repondre = (r) => {
    const f = reponse;
    reponse = null;
    if (dlg.open) dlg.close();
    if (f) f(r);
  };
  oui.addEventListener("click", () => repondre(true));
  non.addEventListener("click", () => repondre(false));
  dlg.addEventListener("close", () => repondre(false));
  return (texte, libelleOui) => {
    repondre(false);
    phrase.textContent = texte;
    oui.textContent = libelleOui;
    dlg.showModal();
    oui.focus();
    return new Promise((ok) => { reponse = ok; });
  };
}
