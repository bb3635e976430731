// The camera panel: a place held by the frame until its own module replaces this one.
// Contract: principal.js (what `contexte` holds).

export function monter(racine, contexte) {
  const p = document.createElement("p");
  p.className = "panneau__vide";
  p.textContent = "Caméra (réglage de la caméra choisie) : panneau à venir.";
  racine.append(p);
  return {};
}
