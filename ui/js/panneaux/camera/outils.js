// Small DOM and polling helpers shared by the camera and performance panels.

export function el(tag, attrs = {}, ...enfants) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "texte") e.textContent = v;
    else if (k in e && typeof v !== "string") e[k] = v;
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of enfants) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// A labelled control: <label>texte <control></label>.
export function champ(texte, controle, classe = "ligne-reglage") {
  return el("label", { class: classe }, el("span", { texte }), controle);
}

// A fieldset with a legend.
export function groupe(titre, id, ...enfants) {
  return el("fieldset", { class: "groupe", id }, el("legend", { texte: titre }), ...enfants);
}

// Polls fn() every periodeMs while actif() holds, one call in flight at a time; a failure
// waits longer before the next try. Returns { relancer(), arreter() }.
export function sondage(fn, periodeMs, actif) {
  let minuterie = null;
  let enCours = false;
  let attente = periodeMs;
  let arrete = false;
  const tour = async () => {
    minuterie = null;
    if (arrete || enCours || !actif()) return;
    enCours = true;
    try {
      await fn();
      attente = periodeMs;
    } catch (e) {
      attente = Math.min(attente * 2, periodeMs * 8);
    } finally {
      enCours = false;
    }
    if (!arrete && actif() && minuterie === null) minuterie = setTimeout(tour, attente);
  };
  return {
    relancer() {
      arrete = false;
      if (minuterie !== null) clearTimeout(minuterie);
      minuterie = null;
      if (!enCours) tour();
    },
    arreter() {
      arrete = true;
      if (minuterie !== null) clearTimeout(minuterie);
      minuterie = null;
    },
  };
}

// The latest page-log lines (after `apres`) that start with one of the prefixes.
export function suivreJournal(contexte, prefixes, fn) {
  return contexte.journal.surNouvelles((nouvelles) => {
    for (const l of nouvelles) {
      const m = String(l.msg || "");
      if (prefixes.some((p) => m.startsWith(p) || m.includes(p))) fn(l);
    }
  });
}

// Members whose name says they hold a secret: never shown back.
export function secret(cle) {
  return /cle|key|pass|secret|token|jeton|mot_de_passe/i.test(cle);
}

export function nombre(v, decimales = 2) {
  return typeof v === "number" && Number.isFinite(v) ? v.toFixed(decimales).replace(/\.?0+$/, "") || "0" : "—";
}
