// The page log along the bottom: the engine's numbered lines as they come, filtered by level,
// the newest last; a line is never rebuilt once drawn.

const LIGNES_MAX = 500;
const RANG = { info: 0, warn: 1, error: 2 };

function heure(t) {
  const d = new Date(t * 1000);
  return d.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function monterJournal(liste, choixNiveau, lien) {
  let niveau = choixNiveau.value;
  function filtrer() {
    for (const li of liste.children) li.hidden = (RANG[li.dataset.niveau] ?? 0) < (RANG[niveau] ?? 0);
  }
  choixNiveau.addEventListener("change", () => {
    niveau = choixNiveau.value;
    filtrer();
  });
  lien.surJournal((nouvelles) => {
    const enBas = liste.scrollHeight - liste.scrollTop - liste.clientHeight < 8;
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
    if (enBas) liste.scrollTop = liste.scrollHeight;
  });
}
