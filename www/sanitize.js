// Markup that comes from outside (alerts, the news text) is shown as the formatting it is, and as
// nothing more: only formatting elements survive, with no attribute but a style (and a font's
// colour, size and face); a style loses every declaration that could fetch something. Other
// elements give their text; scripts, styles, frames and embedded objects give nothing.
"use strict";

const kFormattingElements = new Set([
  "B", "STRONG", "I", "EM", "U", "S", "STRIKE", "DEL", "INS", "MARK", "SMALL", "BIG", "SUB", "SUP",
  "BR", "HR", "P", "DIV", "SPAN", "FONT", "CENTER", "BLOCKQUOTE", "PRE", "CODE", "TT",
  "H1", "H2", "H3", "H4", "H5", "H6", "UL", "OL", "LI",
]);
const kDroppedWithContent = new Set([
  "SCRIPT", "STYLE", "TEMPLATE", "IFRAME", "FRAME", "FRAMESET", "OBJECT", "EMBED", "APPLET",
  "NOSCRIPT", "NOEMBED", "NOFRAMES", "SVG", "MATH", "LINK", "META", "BASE", "TITLE", "HEAD",
  "TEXTAREA", "SELECT", "AUDIO", "VIDEO", "CANVAS",
]);
const kFontAttributes = new Set(["color", "size", "face"]);

// A style with only the declarations that cannot load anything or leave the element's box. Each
// declaration is judged as written (a shorthand such as "background" would otherwise come back as
// longhands that no longer show its url), then the browser's parser keeps the valid ones.
function cleanStyle(text) {
  const kept = String(text)
    .split(";")
    .filter((declaration) => !/url\s*\(|image-set|expression|@import|\\/i.test(declaration));
  const probe = document.createElement("span");
  probe.style.cssText = kept.join(";");
  if (!["", "static", "relative"].includes(probe.style.position)) probe.style.removeProperty("position");
  return probe.style.cssText;
}

function cleanNode(source, target) {
  for (const child of Array.from(source.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      target.appendChild(document.createTextNode(child.nodeValue));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const tag = child.tagName.toUpperCase();
    if (kDroppedWithContent.has(tag)) continue;
    if (!kFormattingElements.has(tag)) {
      cleanNode(child, target);  // its text stays, the element goes
      continue;
    }
    const copy = document.createElement(tag.toLowerCase());
    for (const attr of Array.from(child.attributes)) {
      const name = attr.name.toLowerCase();
      if (name === "style") {
        const style = cleanStyle(attr.value);
        if (style) copy.setAttribute("style", style);
      } else if (tag === "FONT" && kFontAttributes.has(name)) {
        copy.setAttribute(name, attr.value);
      }
    }
    cleanNode(child, copy);
    target.appendChild(copy);
  }
}

// A fragment holding the cleaned markup of `html`. The text is parsed in a document of its own,
// which runs no script and loads nothing.
function sanitizeMarkup(html) {
  const parsed = new DOMParser().parseFromString(`<body>${String(html)}</body>`, "text/html");
  const out = document.createDocumentFragment();
  cleanNode(parsed.body, out);
  return out;
}
