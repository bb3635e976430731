// The calibration panel's drawings: curves on a canvas, a read-only tree, labelled number fields.
import { el } from "../outils.js";

// Series [{ nom, couleur, points: [[x, y]…] }] on one pair of axes, with their names.
export function tracer(canvas, series, nomX, nomY) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, m = 28;
  ctx.clearRect(0, 0, w, h);
  const tous = series.flatMap((s) => s.points).filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
  ctx.strokeStyle = "#5a626d";
  ctx.strokeRect(m, 4, w - m - 4, h - m - 4);
  ctx.fillStyle = "#9aa4ae";
  ctx.font = "11px sans-serif";
  ctx.fillText(nomX, w - 60, h - 8);
  ctx.fillText(nomY, 2, 12);
  canvas.dataset.traces = String(tous.length);
  if (!tous.length) {
    ctx.fillText("Aucune mesure", w / 2 - 36, h / 2);
    return;
  }
  let [x0, x1, y0, y1] = [Math.min(...tous.map((p) => p[0])), Math.max(...tous.map((p) => p[0])),
    Math.min(0, ...tous.map((p) => p[1])), Math.max(...tous.map((p) => p[1]))];
  if (x1 === x0) x1 = x0 + 1;
  if (y1 === y0) y1 = y0 + 1;
  const X = (x) => m + ((x - x0) / (x1 - x0)) * (w - m - 8);
  const Y = (y) => h - m - ((y - y0) / (y1 - y0)) * (h - m - 8);
  ctx.fillText(String(+y1.toFixed(2)), 2, 24);
  ctx.fillText(String(+x1.toFixed(2)), w - 36, h - 18);
  series.forEach((s, i) => {
    const pts = s.points.filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
    if (!pts.length) return;
    ctx.strokeStyle = ctx.fillStyle = s.couleur;
    ctx.beginPath();
    pts.forEach(([x, y], k) => (k ? ctx.lineTo(X(x), Y(y)) : ctx.moveTo(X(x), Y(y))));
    ctx.stroke();
    for (const [x, y] of pts) ctx.fillRect(X(x) - 2, Y(y) - 2, 4, 4);
    ctx.fillText(s.nom, m + 6 + i * 60, 16);
  });
}

// A JSON value as nested <details>, nothing editable.
export function arbre(valeur, nom = "Inventaire") {
  if (valeur === null || typeof valeur !== "object") {
    return el("div", { className: "etalonnage__feuille", textContent: nom + " : " + String(valeur) });
  }
  const d = el("details", { className: "etalonnage__noeud" });
  d.append(el("summary", { textContent: nom + (Array.isArray(valeur) ? " (" + valeur.length + ")" : "") }));
  for (const [k, v] of Object.entries(valeur)) d.append(arbre(v, Array.isArray(valeur) ? "#" + (Number(k) + 1) : k));
  return d;
}

export function champNombre(libelle, id) {
  const champ = el("input", { type: "number", step: "any", id, className: "etalonnage__nombre" });
  const label = el("label", { textContent: libelle + " " });
  label.append(champ);
  return { champ, label };
}
