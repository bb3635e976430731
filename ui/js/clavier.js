// The page's keyboard shortcuts, one owner per key: a second owner asking for a taken key is
// refused at once (an Error naming both), so two panels can never both act on one key press.
// Keys are written as KeyboardEvent.key with the modifiers first: "1", "Enter", " ",
// "Shift+1", "ArrowLeft", "+", "Ctrl+s". Digits are matched on the physical key too, so
// Shift+1 works on keyboards where Shift turns "1" into "!" or "&" into "1".
// A shortcut never fires while the operator types in a field.

const raccourcis = new Map(); // nom → { proprietaire, bas, haut }

function nomDe(ev) {
  let touche = ev.key;
  const chiffre = /^Digit([0-9])$/.exec(ev.code) || /^Numpad([0-9])$/.exec(ev.code);
  if (chiffre) touche = chiffre[1];
  else if (touche.length === 1) touche = touche.toLowerCase();
  const mods = [];
  if (ev.ctrlKey) mods.push("Ctrl");
  if (ev.altKey) mods.push("Alt");
  if (ev.metaKey) mods.push("Meta");
  // Shift is part of "+" or "?" on most keyboards: only named for digits, letters and named keys.
  if (ev.shiftKey && (chiffre || touche.length > 1 || /^[a-z]$/.test(touche))) mods.push("Shift");
  return [...mods, touche].join("+");
}

function normaliser(nom) {
  const morceaux = nom.split("+");
  // "+" alone, or "Shift++"
  const touche = nom.endsWith("++") || nom === "+" ? "+" : morceaux.pop();
  const mods = new Set(nom === "+" ? [] : morceaux.filter((m) => m));
  const ordre = ["Ctrl", "Alt", "Meta", "Shift"].filter((m) => mods.has(m));
  return [...ordre, touche.length === 1 ? touche.toLowerCase() : touche].join("+");
}

function dansUnChamp(cible) {
  if (!cible || !(cible instanceof Element)) return false;
  if (cible.isContentEditable) return true;
  const n = cible.tagName;
  if (n === "TEXTAREA" || n === "SELECT") return true;
  if (n === "INPUT") {
    const t = (cible.type || "").toLowerCase();
    return !["button", "checkbox", "radio", "range", "submit", "reset", "color"].includes(t);
  }
  return false;
}

// enregistrer("Shift+1", "autopilot", (ev) => ..., { haut: (ev) => ... }) → a function that
// gives the key back. `bas` runs on key down (not on the auto-repeat unless options.repetition),
// `haut` on key up (held gestures).
export function enregistrer(nom, proprietaire, bas, options = {}) {
  const cle = normaliser(nom);
  const deja = raccourcis.get(cle);
  if (deja) throw new Error("Raccourci « " + nom + " » déjà pris par « " + deja.proprietaire + " » (demandé par « " + proprietaire + " »)");
  const entree = { proprietaire, bas, haut: options.haut, repetition: !!options.repetition };
  raccourcis.set(cle, entree);
  return () => {
    if (raccourcis.get(cle) === entree) raccourcis.delete(cle);
  };
}

export function pris(nom) {
  const e = raccourcis.get(normaliser(nom));
  return e ? e.proprietaire : null;
}

const enfoncees = new Map(); // code physique → entrée, for the key-up of a held gesture

export function installer(surErreur) {
  document.addEventListener("keydown", (ev) => {
    if (dansUnChamp(ev.target)) return;
    const e = raccourcis.get(nomDe(ev));
    if (!e) return;
    ev.preventDefault();
    if (ev.repeat && !e.repetition) return;
    enfoncees.set(ev.code, e);
    try {
      if (e.bas) e.bas(ev);
    } catch (err) {
      surErreur(err);
    }
  });
  document.addEventListener("keyup", (ev) => {
    const e = enfoncees.get(ev.code);
    enfoncees.delete(ev.code);
    if (!e || !e.haut) return;
    ev.preventDefault();
    try {
      e.haut(ev);
    } catch (err) {
      surErreur(err);
    }
  });
  // A key held while the window loses focus never sends its key-up: released here.
  window.addEventListener("blur", () => {
    for (const [code, e] of enfoncees) {
      enfoncees.delete(code);
      if (e.haut) {
        try {
          e.haut(null);
        } catch (err) {
          surErreur(err);
        }
      }
    }
  });
}
