// The page's texts, from the translations endpoint (component "fe" of scope "Backend"), and the
// chosen language, kept in the lang_id cookie that the server reads for its own messages too.

import { get } from "./api.js";

let languages = [];
let current = null;
let texts = {};

function cookieLangID() {
  const m = document.cookie.match(/(?:^|;\s*)lang_id=(\d+)/);
  return m ? Number(m[1]) : null;
}

export async function loadLanguages() {
  const reply = await get("/api/v1/langs");
  languages = reply.items ?? [];
  return languages;
}

export const allLanguages = () => languages;
export const currentLanguage = () => current;

function pick(id) {
  return languages.find((l) => l.id === id) ?? languages.find((l) => l.is_default) ?? languages[0] ?? null;
}

export function languageByISO(iso) {
  return languages.find((l) => l.iso_code === iso) ?? null;
}

export async function useLanguage(id) {
  current = pick(id ?? cookieLangID());
  if (!current) return;
  document.cookie = `lang_id=${current.id}; path=/; max-age=31536000; samesite=lax`;
  document.documentElement.lang = current.iso_code;
  try {
    const reply = await get(`/api/v1/translations?lang_id=${current.id}&scope=Backend&components=fe`);
    texts = reply.items?.[String(current.id)]?.Backend?.fe ?? {};
  } catch {
    texts = {};
  }
}

// The text of `key`, with {name} placeholders filled from `params`; the key itself when missing.
export function t(key, params = {}) {
  const text = texts[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (_, name) => (name in params ? String(params[name]) : `{${name}}`));
}

export function formatHours(hours) {
  return new Intl.NumberFormat(current?.lang_code ?? "en", { maximumFractionDigits: 2 }).format(hours);
}

export function formatDate(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString(current?.lang_code ?? "en");
}
