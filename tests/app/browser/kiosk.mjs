// The kiosk page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Types codes into the idle screen as a keyboard-wedge scanner does (the characters, then
// Enter), checks what the page shows against the price API of the same server, checks that
// it returns to the idle screen, and saves screenshots of each screen.
//
//   node kiosk.mjs BASE_URL SCREENSHOT_DIR PANTALLA_SECONDS PICTURES_DIR
// PICTURES_DIR is the server's IMAGENES folder: the offer's item gets a picture there.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, finish, withPage } from './checks.mjs';

const [base, shots, pantallaText, pictures] = process.argv.slice(2);
const pantalla = Number(pantallaText);
mkdirSync(shots, { recursive: true });

// An item with an offer, one with five tiers, one with breaks (so many for so much), one with
// accents, a GS1 DataBar label of a weighed pack
// of tortillas (the scanner's symbology identifier, the GTIN, 0.750 kg), and a code the store
// lacks.
const OFFER = '7501020526066';
const FIVE_TIERS = '7501055300075';
const BREAKS = '7501071301476';
const ACCENTS = '7501008042966';
const WEIGHED = ']e001075010051028343103000750';
const UNKNOWN = '7509999999999';

async function api(code) {
  const response = await fetch(`${base}/api/precio?codigo=${encodeURIComponent(code)}`);
  return { status: response.status, body: await response.json() };
}

await withPage(base, async (page) => {
  // The browser gives the autofocus field the focus when it draws the page, which may come
  // after the load event: wait for a frame as a customer waits to see the screen.
  async function drawn() {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }
  // A scanner types the code and Enter into whatever field has the focus.
  async function scan(code) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                       page.keyboard.type(`${code}\n`)]);
    await drawn();
  }
  async function shown() {
    return page.evaluate(() => document.body.innerText);
  }
  async function fits() {
    return page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight &&
                               document.documentElement.scrollWidth <= window.innerWidth);
  }
  async function idle(what) {
    check(page.url() === `${base}/kiosco`, `${what}: on the idle screen (${page.url()})`);
    check(await page.evaluate(() => document.activeElement?.name === 'codigo'),
          `${what}: the code field has the focus`);
  }

  // The price is the largest text on the screen: no other element's font is as large.
  async function priceIsLargest() {
    return page.evaluate(() => {
      const price = document.querySelector('.precio');
      if (!price) return false;
      const size = (e) => parseFloat(getComputedStyle(e).fontSize);
      const others = Array.from(document.body.querySelectorAll('*'))
        .filter((e) => !price.contains(e) && e !== price && e.textContent.trim() !== '');
      return others.every((e) => size(e) < size(price));
    });
  }

  // A picture for the offer's item, drawn by the browser itself: a PNG of 600x450.
  await page.setViewport({ width: 600, height: 450 });
  await page.setContent('<body style="margin:0"><div style="width:600px;height:450px;' +
                        'background:linear-gradient(135deg,#2a6fdb,#f2f2f2);font:bold 80px ' +
                        'sans-serif;color:#fff;display:flex;align-items:center;' +
                        'justify-content:center">LECHE</div></body>');
  writeFileSync(join(pictures, `${OFFER}.png`), await page.screenshot({ type: 'png' }));

  for (const [width, height] of [[480, 272], [800, 480], [1024, 600], [1280, 800],
                                 [1920, 1080], [1080, 1920]]) {
    const size = `${width}x${height}`;
    await page.setViewport({ width, height });
    await page.goto(`${base}/kiosco`, { waitUntil: 'load' });
    await drawn();
    await idle(`${size} start`);
    await page.screenshot({ path: join(shots, `kiosco-${size}-espera.png`) });

    for (const [code, name] of [[OFFER, 'oferta'], [FIVE_TIERS, 'cinco-niveles'], [BREAKS, 'rupturas'],
                                [ACCENTS, 'acentos'], [WEIGHED, 'etiqueta-peso']]) {
      const expected = await api(code);
      await scan(code);
      const text = await shown();
      check(expected.status === 200, `${size} ${code}: the API finds it`);
      check(text.includes(expected.body.descripcion),
            `${size} ${code}: shows the description "${expected.body.descripcion}"`);
      // In a customer's words: the first tier is the price, with the currency sign; further
      // tiers are so many for so much; a quantity of 0 is never shown.
      const tiers = expected.body.niveles;
      check(tiers.length > 0 && text.includes(`$${tiers[0].precio}`),
            `${size} ${code}: shows the price $${tiers[0]?.precio}`);
      for (let t = 1; t < tiers.length; ++t) {
        const same = tiers[t].cantidad === tiers[t - 1].cantidad &&
                     tiers[t].precio === tiers[t - 1].precio;
        check(same || text.includes(`${tiers[t].cantidad} por $${tiers[t].precio}`),
              `${size} ${code}: shows "${tiers[t].cantidad} por $${tiers[t].precio}"`);
        if (Number(tiers[t].cantidad) > 1) {
          check(new RegExp(`${tiers[t].cantidad} por \\$[0-9.]+ \\(\\$[0-9.]+ c/u\\)`).test(text),
                `${size} ${code}: says what one of the ${tiers[t].cantidad} costs`);
        }
      }
      check(!/(^|\s)0 por /.test(text) && !text.includes('Cantidad'),
            `${size} ${code}: shows no quantity 0 and no terminal headings`);
      if (expected.body.oferta_hasta) {
        check(text.includes(`Oferta hasta el ${expected.body.oferta_hasta}`),
              `${size} ${code}: shows the offer's last day ${expected.body.oferta_hasta}`);
        const struck = await page.evaluate(() =>
          Array.from(document.querySelectorAll('s'), (s) => s.textContent));
        check(tiers.every((n) => struck.includes(`$${n.precio_regular}`)),
              `${size} ${code}: strikes the regular prices through (${struck.join(', ')})`);
      }
      if (code === WEIGHED) {
        const label = expected.body.etiqueta;
        check(label?.peso === '0.750' && label?.importe !== undefined,
              `${size} ${code}: the API reads the label's weight (${JSON.stringify(label)})`);
        check(label && text.includes(`${label.peso} kg`) && text.includes(`$${label.importe}`),
              `${size} ${code}: shows the weight ${label?.peso} and the amount ${label?.importe}`);
      }
      check(await fits(), `${size} ${code}: fits the screen without scrolling`);
      check(await priceIsLargest(), `${size} ${code}: the price is the largest text`);
      // The offer's item shows its picture, drawn; the others show none, and no broken image.
      const images = await page.evaluate(() => Array.from(document.images, (i) => ({
        src: i.getAttribute('src'), drawn: i.complete && i.naturalWidth > 0 })));
      check(code === OFFER ? images.length === 1 && images[0].drawn &&
                             images[0].src === `/imagen/${OFFER}`
                           : images.length === 0,
            `${size} ${code}: the item's picture when it has one (${JSON.stringify(images)})`);
      check(expected.body.imagen === (code === OFFER ? `/imagen/${OFFER}` : null),
            `${size} ${code}: the API names the picture (${expected.body.imagen})`);
      await page.screenshot({ path: join(shots, `kiosco-${size}-${name}.png`) });
      // The next scan may come at once: the field has the focus on the price screen too.
      check(await page.evaluate(() => document.activeElement?.name === 'codigo'),
            `${size} ${code}: the code field has the focus`);
    }

    await scan(UNKNOWN);
    check((await shown()).includes('ARTICULO NO ENCONTRADO'), `${size}: the unknown code says so`);
    check(await fits(), `${size} not found: fits the screen`);
    await page.screenshot({ path: join(shots, `kiosco-${size}-no-encontrado.png`) });

    // Back to the idle screen after PANTALLA seconds, by itself.
    await page.waitForNavigation({ waitUntil: 'load', timeout: (pantalla + 10) * 1000 });
    await drawn();
    await idle(`${size} after ${pantalla} s`);
  }
});

finish();
