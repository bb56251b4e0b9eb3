// Compares the server's reading of GS1 element strings and Digital Links with two maintained
// GS1 parsers: for every code of cases.json, whether it names a GTIN (its check digit verified),
// which GTIN, and the weight in kg and the amount it carries must agree.
//   node compare.cjs GS1_READ CASES_JSON
// GS1_READ is the program that prints the server's reading of each code on its standard input.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const { parseBarcode } = require('gs1-barcode-parser-mod');
const { DigitalLink } = require('digital-link.js');

const [reader, casesFile] = process.argv.slice(2);
const codes = JSON.parse(fs.readFileSync(casesFile, 'utf8'));

const isWeight = ai => /^310[0-5]$/.test(ai);
const isAmount = ai => /^392[0-3]$/.test(ai);

// A GTIN-14 whose check digit the Digital Link library verifies.
function gtinVerifies(gtin) {
  try {
    return DigitalLink({ domain: 'https://id.gs1.org', identifier: { '01': gtin } }).isValid();
  } catch (e) {
    return false;
  }
}

// What the reference libraries read of an element string: { gtin, weight, amount } or null.
function fromElementString(code) {
  let items;
  try {
    items = parseBarcode(code).parsedCodeItems;
  } catch (e) {
    return null;
  }
  if (items.length === 0 || items[0].ai !== '01' || !gtinVerifies(items[0].data))
    return null;
  const found = { gtin: items[0].data, weight: null, amount: null };
  for (const item of items.slice(1)) {
    if (isWeight(item.ai)) found.weight = Number(item.data);
    if (isAmount(item.ai)) found.amount = Number(item.data);
  }
  return found;
}

// A Digital Link: its structure from the Digital Link library, its weight and amount decoded by
// the element string parser from the same AIs in parentheses.
function fromDigitalLink(code) {
  let link;
  try {
    link = DigitalLink(code);
  } catch (e) {
    return null;
  }
  const gtin = link.getIdentifier()['01'];
  if (gtin === undefined)
    return null;
  const padded = gtin.padStart(14, '0');
  let elements = `(01)${padded}`;
  const more = { ...link.getKeyQualifiers(), ...link.getAttributes() };
  for (const ai of Object.keys(more).filter(isWeight))
    elements += `(${ai})${more[ai]}`;
  for (const ai of Object.keys(more).filter(isAmount))
    elements += `(${ai})${more[ai]}`;
  return fromElementString(elements);
}

const reference = code => (/^https?:\/\//i.test(code) ? fromDigitalLink(code) : fromElementString(code));

// The server's reading, one line a code: "none", or the GTIN, weight and amount ("-": none).
const run = spawnSync(reader, [], { input: codes.join('\n') + '\n', encoding: 'utf8' });
if (run.status !== 0) {
  console.error(`${reader} failed: ${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.trimEnd().split('\n');
if (lines.length !== codes.length) {
  console.error(`${reader} answered ${lines.length} lines for ${codes.length} codes`);
  process.exit(1);
}

const show = r => (r === null ? 'none' : `GTIN ${r.gtin}, weight ${r.weight}, amount ${r.amount}`);
let failures = 0;
codes.forEach((code, i) => {
  const [gtin, weight, amount] = lines[i].split(' ');
  const ours = gtin === 'none' ? null : {
    gtin,
    weight: weight === '-' ? null : Number(weight),
    amount: amount === '-' ? null : Number(amount),
  };
  const theirs = reference(code);
  const agree = ours === null || theirs === null
    ? ours === theirs
    : ours.gtin === theirs.gtin && ours.weight === theirs.weight && ours.amount === theirs.amount;
  const shown = JSON.stringify(code);
  if (agree) {
    console.log(`agree  ${shown}: ${show(ours)}`);
  } else {
    console.log(`DIFFER ${shown}: server ${show(ours)}; reference ${show(theirs)}`);
    ++failures;
  }
});
if (failures > 0) {
  console.error(`${failures} of ${codes.length} codes read differently`);
  process.exit(1);
}
