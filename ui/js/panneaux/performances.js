// The performances panel: what each camera, relay, the live output and the compute cost, the
// machine's CPU, memory and GPU and the network gauge, drawn as small bars and numbers and asked
// only while the tab is shown; then the remote panel (the phone page's door: LAN on or off, its
// interface, the pairing code and its QR code).
// Contract: principal.js (what `contexte` holds).

import { el, champ, groupe, sondage, secret } from "./camera/outils.js";
import { libelle, valeur, cache, feuilleSimple } from "../libelles.js";
import { ligneDuVolet } from "./outils.js";

const PERIODE_MS = 2000;

// A fraction (or a percentage) as a bar: 0..1 when the member says "ratio", "fraction" or
// "charge", 0..100 for "pct", "%" or "pourcent".
function pourcentage(cle, v) {
  if (typeof v !== "number" || !Number.isFinite(v)) return null;
  if (/pct|pourcent|percent|%|cpu|gpu|memoire_pct|util/i.test(cle) && v >= 0 && v <= 100 && !/ms$|_s$|mo$|mb$|octets|bytes/i.test(cle)) return v / 100;
  if (/ratio|fraction|charge|taux|occupation/i.test(cle) && v >= 0 && v <= 1) return v;
  return null;
}

function feuille(cle, v, parent = "") {
  const p = pourcentage(cle, v);
  const t = valeur(cle, v, parent);
  const valeurEl = Array.isArray(t)
    ? el("ul", { class: "perf__valeur perf__liste" }, ...t.map((x) => el("li", { texte: x })))
    : el("span", { class: "perf__valeur", texte: t });
  const ligne = el("div", { class: "perf__ligne" }, el("span", { class: "perf__nom", texte: libelle(cle, parent) }), valeurEl);
  if (p !== null) {
    const barre = el("span", { class: "perf__barre" }, el("span", { class: "perf__plein", style: "width:" + Math.round(Math.min(1, p) * 100) + "%" }));
    barre.classList.toggle("perf__barre--haute", p > 0.85);
    ligne.append(barre);
  }
  return ligne;
}

// Any JSON answer as nested groups of bars and numbers, each with its French label and unit
// (never a secret). A list's items are titled by their name; their members read as the list's.
function arbre(cle, v, profondeur, parent = "", titre = null) {
  if (!v || typeof v !== "object" || (cle !== null && feuilleSimple(cle, v))) return feuille(cle, v, parent);
  const bloc = el("div", { class: "perf__bloc perf__bloc--" + profondeur });
  if (cle !== null) bloc.append(el("h4", { class: "perf__titre", texte: titre || libelle(cle, parent) }));
  const sous = cle || "";
  if (Array.isArray(v)) {
    v.slice(0, 60).forEach((x, i) => {
      const nom = x && typeof x === "object" && (x.name || x.nom) ? String(x.name || x.nom) : String(i + 1);
      bloc.append(x && typeof x === "object" && profondeur < 4 ? arbre(sous, x, profondeur + 1, parent, nom) : feuille(sous, x, parent));
    });
    return bloc;
  }
  for (const [k, x] of Object.entries(v).slice(0, 60)) {
    if (secret(k) || cache(k, x)) continue;
    bloc.append(profondeur < 4 ? arbre(k, x, profondeur + 1, sous) : feuille(k, x, sous));
  }
  return bloc;
}

export function monter(racine, contexte) {
  const visible = () => contexte.onglet.visible();

  // ---- performance
  const perf = el("div", { id: "performances-mesures", class: "perf" });
  const perfEtat = el("p", { class: "reponse", id: "performances-etat", role: "status" });
  const reseau = el("div", { id: "performances-reseau", class: "perf" });
  racine.append(groupe("Performances", "performances-groupe", perfEtat, perf), groupe("Réseau", "performances-groupe-reseau", reseau));
  let vuPerf = "";
  let vuReseau = "";
  const lirePerf = async () => {
    try {
      const d = await contexte.lireJson("/api/performance");
      perfEtat.textContent = d && d.raison ? d.raison : "Mesures à " + new Date().toLocaleTimeString("fr-FR");
      const cle = JSON.stringify(d);
      if (cle !== vuPerf) {
        vuPerf = cle;
        perf.replaceChildren(arbre(null, d || {}, 0));
      }
    } catch (e) {
      perfEtat.textContent = "Mesures indisponibles : " + e.message;
      throw e;
    }
  };
  const lireReseau = async () => {
    const d = await contexte.lireJson("/api/reseau");
    const cle = JSON.stringify(d);
    if (cle === vuReseau) return;
    vuReseau = cle;
    reseau.replaceChildren(arbre(null, d || {}, 0));
  };

  // ---- remote
  const lan = el("input", { type: "checkbox", id: "telecommande-reseau" });
  const interfaceChoix = el("select", { id: "telecommande-interface" });
  const adresse = el("p", { id: "telecommande-adresse", class: "telecommande__adresse" });
  const jumelage = el("p", { id: "telecommande-jumelage", class: "telecommande__code", role: "status" });
  const qr = el("img", { id: "telecommande-qr", class: "telecommande__qr", alt: "Code QR de la télécommande", hidden: true });
  const raison = el("p", { id: "telecommande-raison", class: "reponse", role: "status" });
  racine.append(groupe("Télécommande (téléphone)", "telecommande-groupe",
    el("label", { class: "case" }, lan, el("span", { texte: "Ouvrir la télécommande sur le réseau local" })),
    champ("Interface réseau", interfaceChoix), adresse, jumelage, qr, raison));
  lan.addEventListener("change", () => {
    const m = { value: lan.checked };
    if (interfaceChoix.value) m.interface = interfaceChoix.value;
    contexte.envoyer("telecommande_reseau", m);
    bientot();
  });
  interfaceChoix.addEventListener("change", () => {
    contexte.envoyer("telecommande_interface", { value: interfaceChoix.value || null });
    bientot();
  });
  let vuTele = "";
  let urlQr = null;
  const lireTelecommande = async () => {
    // "qr=1": this panel, on the PC itself, is the one place the pairing code and its QR show.
    const d = await contexte.lireJson("/api/telecommande?qr=1");
    const cle = JSON.stringify(d);
    if (cle === vuTele) return;
    vuTele = cle;
    if (document.activeElement !== lan) lan.checked = !!d.reseau;
    const interfaces = Array.isArray(d.interfaces) ? d.interfaces : [];
    interfaceChoix.replaceChildren(el("option", { value: "", texte: "Automatique" }),
      ...interfaces.map((i) => el("option", { value: i.ip, texte: i.nom + " (" + i.ip + ")" + (i.virtuelle ? " — virtuelle" : "") })));
    if (document.activeElement !== interfaceChoix) interfaceChoix.value = d.interface || "";
    adresse.textContent = d.adresse ? "Adresse : " + d.adresse : "Télécommande fermée au réseau";
    jumelage.textContent = d.jumelage ? "Code de jumelage : " + d.jumelage : "";
    raison.textContent = d.raison || "";
    if (urlQr) URL.revokeObjectURL(urlQr);
    urlQr = null;
    if (typeof d.qr === "string" && d.qr.startsWith("<svg")) {
      urlQr = URL.createObjectURL(new Blob([d.qr], { type: "image/svg+xml" }));
      qr.src = urlQr;
      qr.hidden = false;
    } else {
      qr.hidden = true;
      qr.removeAttribute("src");
    }
  };

  const sondes = [sondage(lirePerf, PERIODE_MS, visible), sondage(lireReseau, PERIODE_MS, visible), sondage(lireTelecommande, PERIODE_MS, visible)];
  let bientotMin = null;
  const bientot = () => {
    clearTimeout(bientotMin);
    bientotMin = setTimeout(() => sondes[2].relancer(), 300);
  };
  // Nothing is asked while the tab is closed: the polls stop with it.
  contexte.onglet.surVisibilite((v) => {
    for (const s of sondes) {
      if (v) s.relancer();
      else s.arreter();
    }
  });
  if (visible()) for (const s of sondes) s.relancer();
  contexte.journal.surNouvelles((nouvelles) => {
    for (const l of nouvelles)
      if (ligneDuVolet(l, "performances") && /[Tt]él[ée]commande|iPhone|réseau local/.test(String(l.msg || ""))) raison.textContent = l.msg;
  });
  return {};
}
