// The engine's state line, the banner while the link is down, and the reload offer when the
// interface files changed on disk after this page was served.

const STATUTS = {
  demarrage: "Démarrage",
  chargement: "Chargement",
  actif: "Actif",
  attente: "En attente",
  erreur: "Erreur",
  arret: "Arrêt",
};

function dateServie() {
  const m = document.querySelector('meta[name="ui-date"]');
  const v = m ? parseFloat(m.getAttribute("content")) : NaN;
  return Number.isFinite(v) ? v : 0;
}

// Writes a text only when it changed: the record comes twelve times a second.
function ecrire(el, texte) {
  if (el.textContent !== texte) el.textContent = texte;
}

export function monterEtat(lien) {
  const $ = (id) => document.getElementById(id);
  const bandeauLien = $("bandeau-lien");
  const bandeauRechargement = $("bandeau-rechargement");
  const bandeauPerime = $("bandeau-perime");
  const pouls = $("pouls");
  const servie = dateServie();
  let ecartee = 0; // the date the operator said "later" to

  $("recharger").addEventListener("click", () => location.reload());
  $("plus-tard").addEventListener("click", () => {
    ecartee = lien.record ? lien.record.ui_date : 0;
    bandeauRechargement.hidden = true;
  });

  function montrerLien() {
    let texte = "";
    if (lien.etat === "coupe") texte = "Liaison avec le moteur coupée — reconnexion automatique…";
    else if (lien.etat === "connexion") texte = "";
    else if (lien.enRetard()) texte = "Le moteur ne répond plus (télémétrie muette) — en attente…";
    else if (lien.figeeDepuis() > 0) texte = "Régie figée depuis " + Math.floor(lien.figeeDepuis() / 1000) + " s";
    bandeauLien.textContent = texte;
    bandeauLien.hidden = !texte;
    document.body.classList.toggle("lien-coupe", lien.etat === "coupe");
  }
  lien.surEtat(montrerLien);
  // The stall is seen between records too, and the frozen time counts up.
  setInterval(montrerLien, 1000);

  let battement = false;
  let dernierStatut = "";
  let dernierDirect = false;

  // An engine out of reach: its last record no longer says how it is, nor whether it is live.
  function montrerInconnu() {
    if (!lien.injoignable()) return;
    dernierStatut = "";
    $("etat-statut").textContent = "État inconnu";
    $("etat-statut").dataset.statut = "inconnu";
    for (const id of ["etat-message", "etat-chargement", "etat-charge"]) ecrire($(id), "");
    ecrire($("etat-direct"), "Direct : état inconnu");
    $("etat-direct").dataset.etat = "inconnu";
    $("etat-direct").hidden = !dernierDirect;
  }
  lien.surEtat(montrerInconnu);
  setInterval(montrerInconnu, 1000);
  lien.surRecord((r) => {
    // A record drawn after the link was cut is the engine's last word, no longer its state.
    if (lien.injoignable()) {
      dernierDirect = !!r.streaming;
      return montrerInconnu();
    }
    battement = !battement;
    pouls.classList.toggle("pouls--bat", battement);
    pouls.title = "Télémétrie reçue à " + new Date().toLocaleTimeString("fr-FR");
    const statut = STATUTS[r.status] || r.status || "";
    if (statut !== dernierStatut) {
      $("etat-statut").textContent = statut;
      $("etat-statut").dataset.statut = r.status || "";
      dernierStatut = statut;
    }
    ecrire($("etat-message"), r.status_message || "");
    ecrire($("etat-chargement"), r.loading || "");
    dernierDirect = !!r.streaming;
    ecrire($("etat-direct"), "● Direct");
    delete $("etat-direct").dataset.etat;
    $("etat-direct").hidden = !r.streaming;
    const s = r.studio || {};
    ecrire($("etat-charge"), typeof s.load === "number" ? "Charge " + s.load.toFixed(1) + (s.throttled ? " (allégée)" : "") : "");
    bandeauPerime.hidden = !r.moteur_perime;
    const date = typeof r.ui_date === "number" ? r.ui_date : 0;
    // Newer than the page served by more than the date's own rounding.
    const changee = servie > 0 && date > servie + 0.0015 && date !== ecartee;
    bandeauRechargement.hidden = !changee;
  });
}
