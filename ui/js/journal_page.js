// The page log along the bottom: the engine's numbered lines as they come, filtered by level,
// the newest last; a line is never rebuilt once drawn.

const LIGNES_MAX = 500;
const RANG = { info: 0, warn: 1, error: 2 };
// How close to the bottom still counts as the bottom (px): rounding of fractional heights.
const PRES_DU_BAS = 8;

function heure(t) {
  const d = new Date(t * 1000);
  return d.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function monterJournal(liste, choixNiveau, lien) {
  let niveau = choixNiveau.value;
  // The newest line stays in view until the operator scrolls up, and again once he is back at
  // the bottom. Whether he left it is told by his own scrolling only: a box that shrinks (a
  // second row of tiles, a smaller window) leaves the bottom without him.
  let suivre = true;
  let hautVoulu = 0; // the scrollTop this module last set
  const enBas = () => liste.scrollHeight - liste.scrollTop - liste.clientHeight < PRES_DU_BAS;
  const allerEnBas = () => {
    liste.scrollTop = liste.scrollHeight;
    hautVoulu = liste.scrollTop;
  };
  liste.addEventListener("scroll", () => {
    if (enBas()) suivre = true;
    else if (liste.scrollTop < hautVoulu - 1) suivre = false;
    hautVoulu = liste.scrollTop;
  });
  new ResizeObserver(() => {
    if (suivre) allerEnBas();
  }).observe(liste);

  function filtrer() {
    for (const li of liste.children) li.hidden = (RANG[li.dataset.niveau] ?? 0) < (RANG[niveau] ?? 0);
  }
  choixNiveau.addEventListener("change", () => {
    niveau = choixNiveau.value;
    filtrer();
    if (suivre) allerEnBas();
  });
  lien.surJournal((nouvelles) => {
    const fragment = document.createDocumentFragment();
    for (const e of nouvelles) {
      const li = document.createElement("li");
      const lvl = RANG[e.level] !== undefined ? e.level : "info";
      li.className = "journal-page__ligne journal-page__ligne--" + lvl;
      li.dataset.niveau = lvl;
      li.dataset.seq = e.seq;
      const h = document.createElement("time");
      h.textContent = heure(e.t);
      const m = document.createElement("span");
      m.textContent = e.msg;
      li.append(h, " ", m);
      li.hidden = (RANG[lvl] ?? 0) < (RANG[niveau] ?? 0);
      fragment.append(li);
    }
    liste.append(fragment);
    while (liste.children.length > LIGNES_MAX) liste.firstElementChild.remove();
    if (suivre) allerEnBas();
  });
}
