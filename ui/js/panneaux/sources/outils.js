// Small DOM helpers of the sources, clips and journal panels.

// An element with its properties (and attributes for aria-*, role, data-*), then its children.
export function el(balise, proprietes = {}, enfants = []) {
  const e = document.createElement(balise);
  for (const [k, v] of Object.entries(proprietes)) {
    if (k.startsWith("aria-") || k === "role" || k.startsWith("data-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  e.append(...enfants);
  return e;
}

// The last line of a batch of page-log lines worth showing beside a control.
export function dernierMessage(nouvelles) {
  for (let i = nouvelles.length - 1; i >= 0; i--) {
    const e = nouvelles[i];
    if (!e || typeof e.msg !== "string") continue;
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
