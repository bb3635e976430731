// The page's one link with the engine (/ws): the telemetry record and the sound meters kept in
// one store, the page log numbered as the engine numbers it, and the operator's commands sent as
// command objects. Panels subscribe; they never read what they sent, only what comes back.

// Commands whose repeat the engine recognises by their member "requete".
const AVEC_REQUETE = new Set([
  "divert_create", "divert_play", "divert_direct", "divert_stop", "video_play", "video_stop",
]);

const ATTENTE_MIN_MS = 500;
const ATTENTE_MAX_MS = 8000;
// The engine sends a record at least every 0.5 s: this much silence on an open link is a stall.
const SILENCE_MS = 3000;
// The web thread resends the last record while the control-room loop stands still: a record
// whose pass number stays the same this long is a frozen control room.
const FIGEE_MS = 2000;
const JOURNAL_MAX = 500;
const CONNEXION_PERDUE = "/login?suite=/";

let compteurRequetes = 0;

// A refused command reaches the page log as "Commande « x » refusée : <class> — <sentence>": the
// operator reads the engine's sentence, the class and the command's key stay in the engine log.
const REFUS = /^Commande « [^»]* » refusée : [A-Za-z_][\w.:]* — ([^]+)$/;
export function phraseDuMoteur(texte) {
  const m = typeof texte === "string" ? REFUS.exec(texte) : null;
  return m ? m[1] : texte;
}

// A request id unique to this page: the clock, then a counter for two clicks in one millisecond.
export function nouvelleRequete() {
  compteurRequetes += 1;
  return "page-" + Date.now().toString(36) + "-" + compteurRequetes;
}

// A WebSocket address back to the engine that served the page.
export function adresseWs(chemin) {
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + chemin;
}

let versConnexionDemande = false;

// Once: every request that learns of the lost session calls it.
export function versConnexion() {
  if (versConnexionDemande) return;
  versConnexionDemande = true;
  location.replace(CONNEXION_PERDUE);
}

// The text of a failed answer: the engine's own sentence when it gave one.
async function texteErreur(reponse) {
  let corps = "";
  try {
    corps = await reponse.text();
  } catch (e) {
    corps = "";
  }
  try {
    const j = JSON.parse(corps);
    if (j && typeof j === "object") {
      for (const cle of ["error", "erreur", "message", "detail"]) {
        if (typeof j[cle] === "string" && j[cle]) return j[cle];
      }
    }
  } catch (e) {
    // plain text
  }
  corps = corps.trim();
  if (corps && corps.length <= 300) return corps;
  return "Erreur " + reponse.status + " du moteur";
}

// A request to the engine; an Error carrying a French sentence when it fails. A lost session
// sends the page to the login page.
export async function requete(chemin, options = {}) {
  let reponse;
  try {
    reponse = await fetch(chemin, { credentials: "same-origin", cache: "no-store", ...options });
  } catch (e) {
    if (e && e.name === "AbortError") throw e;
    throw new Error("Moteur injoignable");
  }
  if (reponse.status === 401) {
    versConnexion();
    throw new Error("Session expirée : reconnexion nécessaire");
  }
  if (!reponse.ok) {
    const err = new Error(await texteErreur(reponse));
    err.status = reponse.status;
    throw err;
  }
  return reponse;
}

export async function lireJson(chemin, options = {}) {
  const reponse = await requete(chemin, options);
  try {
    return await reponse.json();
  } catch (e) {
    throw new Error("Réponse illisible du moteur (" + chemin + ")");
  }
}

export async function posterJson(chemin, corps, options = {}) {
  const reponse = await requete(chemin, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(corps),
    ...options,
  });
  const texte = await reponse.text();
  if (!texte) return null;
  try {
    return JSON.parse(texte);
  } catch (e) {
    return texte;
  }
}

// A small set of listeners; one that throws never stops the others.
class Abonnes {
  constructor(surErreur) {
    this.fonctions = new Set();
    this.surErreur = surErreur;
  }
  ajouter(fn) {
    this.fonctions.add(fn);
    return () => this.fonctions.delete(fn);
  }
  appeler(...args) {
    for (const fn of this.fonctions) {
      try {
        fn(...args);
      } catch (e) {
        this.surErreur(e);
      }
    }
  }
}

export class Lien {
  constructor() {
    this.ws = null;
    this.etat = "connexion"; // "connexion", "ouvert", "coupe"
    this.record = null; // the latest telemetry record, without its "log"
    this.recuA = 0; // performance.now() of the latest record
    this.vu = null;
    this.journal = []; // page-log entries, oldest first
    this.dernierSeq = 0;
    this.attente = ATTENTE_MIN_MS;
    this.minuterie = null;
    this.silence = null;
    this.silenceSignale = false;
    this.passe = null; // the pass number of the latest record (null: outside the loop's passes)
    this.passeA = 0; // performance.now() when that number last changed
    this.figee = null;
    this.tentatives = 0;
    this.ferme = false;
    this.imageDemandee = false;
    this.recordChange = false;
    this.vuChange = false;
    const erreur = (e) => this.signalerErreur(e);
    this.abonnesRecord = new Abonnes(erreur);
    this.abonnesVu = new Abonnes(erreur);
    this.abonnesEtat = new Abonnes(erreur);
    this.abonnesJournal = new Abonnes(erreur);
    this.erreursEnvoyees = new Map();
  }

  demarrer() {
    this.ferme = false;
    this.connecter();
  }

  arreter() {
    this.ferme = true;
    clearTimeout(this.minuterie);
    clearTimeout(this.silence);
    clearTimeout(this.figee);
    if (this.ws) this.ws.close(1000);
  }

  // ---- subscriptions: records and meters at most once per animation frame, the latest only

  surRecord(fn) {
    if (this.record) queueMicrotask(() => fn(this.record));
    return this.abonnesRecord.ajouter(fn);
  }
  surVu(fn) {
    return this.abonnesVu.ajouter(fn);
  }
  surEtat(fn) {
    queueMicrotask(() => fn(this.etat));
    return this.abonnesEtat.ajouter(fn);
  }
  // fn(nouvelles entrées, toutes les entrées)
  surJournal(fn) {
    return this.abonnesJournal.ajouter(fn);
  }

  // ---- commands

  // Sends one command object; returns its request id when the command takes one (a given
  // "requete" is kept), true for the others, false when the link is down.
  envoyer(action, membres = {}) {
    const commande = { action, ...membres };
    let id = true;
    if (AVEC_REQUETE.has(action)) {
      if (!commande.requete) commande.requete = nouvelleRequete();
      id = commande.requete;
    }
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(commande));
    return id;
  }

  // The page's own faults go to the engine log, once per text a minute.
  signalerErreur(e) {
    const texte = String((e && (e.stack || e.message)) || e).slice(0, 400);
    console.warn(texte);
    const maintenant = performance.now();
    const avant = this.erreursEnvoyees.get(texte);
    if (avant !== undefined && maintenant - avant < 60000) return;
    this.erreursEnvoyees.set(texte, maintenant);
    if (this.erreursEnvoyees.size > 100) this.erreursEnvoyees.clear();
    this.envoyer("ui_error", { message: texte });
  }

  // ---- the socket

  connecter() {
    clearTimeout(this.minuterie);
    this.changerEtat(this.tentatives === 0 ? "connexion" : "coupe");
    let ws;
    try {
      ws = new WebSocket(adresseWs("/ws"));
    } catch (e) {
      this.reessayer();
      return;
    }
    this.ws = ws;
    let recu = false;
    ws.onmessage = (ev) => {
      if (!recu) {
        recu = true;
        this.premierDuLien = true;
        this.attente = ATTENTE_MIN_MS;
        this.tentatives = 0;
        this.changerEtat("ouvert");
      }
      this.recevoir(ev.data);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      clearTimeout(this.silence);
      clearTimeout(this.figee);
      if (this.ferme) return;
      if (ev.code === 1008) {
        versConnexion();
        return;
      }
      this.tentatives += 1;
      this.changerEtat("coupe");
      // A socket refused before it opened may be a lost session: the engine tells by its status.
      if (!recu) this.verifierSession();
      this.reessayer();
    };
  }

  async verifierSession() {
    try {
      const r = await fetch("/api/version", { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) versConnexion();
    } catch (e) {
      // engine down: the banner says so, the next attempt will tell
    }
  }

  reessayer() {
    if (this.ferme) return;
    clearTimeout(this.minuterie);
    const attente = this.attente;
    this.attente = Math.min(ATTENTE_MAX_MS, this.attente * 2);
    this.minuterie = setTimeout(() => this.connecter(), attente);
  }

  changerEtat(etat) {
    if (etat === this.etat) return;
    this.etat = etat;
    this.abonnesEtat.appeler(etat);
  }

  // True once the engine cannot be reached (the link cut, or open with its records stopped):
  // what the last record said is no longer known to hold. The state listeners hear of each
  // change of it.
  injoignable() {
    return this.etat === "coupe" || this.enRetard();
  }

  armerSilence() {
    clearTimeout(this.silence);
    this.silence = setTimeout(() => {
      if (this.etat !== "ouvert" || document.hidden) return;
      if (!this.silenceSignale) {
        this.silenceSignale = true;
        this.signalerErreur("télémétrie muette depuis " + SILENCE_MS / 1000 + " s");
      }
      this.abonnesEtat.appeler(this.etat);
    }, SILENCE_MS);
  }

  // True when the link is open but the records stopped coming.
  enRetard() {
    return this.etat === "ouvert" && this.recuA > 0 && performance.now() - this.recuA > SILENCE_MS;
  }

  // The milliseconds since the control room's latest pass when records still come but that pass
  // is FIGEE_MS old or more; 0 otherwise.
  figeeDepuis() {
    if (this.etat !== "ouvert" || this.passe === null || this.enRetard()) return 0;
    const age = performance.now() - this.passeA;
    return age >= FIGEE_MS ? age : 0;
  }

  // A new pass number, or a record from outside the loop's passes: the freeze watch starts again.
  noterPasse(passe, premier) {
    const avant = this.figeeDepuis() > 0;
    if (passe === null || passe !== this.passe || premier) {
      this.passeA = performance.now();
      clearTimeout(this.figee);
      if (passe !== null) this.figee = setTimeout(() => this.abonnesEtat.appeler(this.etat), FIGEE_MS + 20);
    }
    this.passe = passe;
    return avant && this.figeeDepuis() === 0;
  }

  recevoir(texte) {
    let m;
    try {
      m = JSON.parse(texte);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== "object") return;
    if ("vu" in m && Object.keys(m).length === 1) {
      this.vu = m.vu;
      this.vuChange = true;
      this.demanderImage();
      return;
    }
    const entrees = Array.isArray(m.log) ? m.log : [];
    // The pass number comes beside the record, not as one of its members.
    const passe = typeof m.passe === "number" ? m.passe : null;
    delete m.log;
    delete m.passe;
    // Lines without a record (the last ones of an engine that stops): the record stays.
    if (Object.keys(m).length === 0) {
      this.ajouterJournal(entrees, this.premierDuLien);
      this.premierDuLien = false;
      return;
    }
    this.record = m;
    this.recuA = performance.now();
    const enRetard = this.silenceSignale;
    this.silenceSignale = false;
    this.armerSilence();
    const repartie = this.noterPasse(passe, this.premierDuLien);
    if (enRetard || repartie) this.abonnesEtat.appeler(this.etat);
    this.ajouterJournal(entrees, this.premierDuLien);
    this.premierDuLien = false;
    this.recordChange = true;
    this.demanderImage();
  }

  // Each connection's first message holds the whole ring: what this page already has is kept
  // once. An engine started again numbers from 1 anew: its lines are told from the old ones by
  // their time, and come after what was there.
  ajouterJournal(entrees, premierDuLien) {
    if (!entrees.length) return;
    if (premierDuLien && this.dernierSeq > 0) {
      const e0 = entrees[0];
      const connue = this.journal.find((e) => e.seq === e0.seq);
      const autre = connue ? connue.t !== e0.t : e0.seq <= 1 && entrees[entrees.length - 1].seq < this.dernierSeq;
      if (autre) this.dernierSeq = 0;
    }
    const nouvelles = entrees.filter((e) => typeof e.seq === "number" && e.seq > this.dernierSeq)
      .map((e) => ({ ...e, msg: phraseDuMoteur(e.msg) }));
    if (!nouvelles.length) return;
    this.dernierSeq = nouvelles[nouvelles.length - 1].seq;
    this.journal.push(...nouvelles);
    if (this.journal.length > JOURNAL_MAX) this.journal.splice(0, this.journal.length - JOURNAL_MAX);
    this.abonnesJournal.appeler(nouvelles, this.journal);
  }

  demanderImage() {
    if (this.imageDemandee) return;
    this.imageDemandee = true;
    // A hidden page gets no animation frames: a timer keeps the store fresh at a low rate.
    const suite = () => {
      this.imageDemandee = false;
      if (this.recordChange) {
        this.recordChange = false;
        this.abonnesRecord.appeler(this.record);
      }
      if (this.vuChange) {
        this.vuChange = false;
        this.abonnesVu.appeler(this.vu);
      }
    };
    if (document.hidden) setTimeout(suite, 250);
    else requestAnimationFrame(suite);
  }
}
