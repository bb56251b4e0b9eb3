// The kiosk page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Types codes into the idle screen as a keyboard-wedge scanner does (the characters, then
// Enter), checks what the page shows against the price API of the same server, checks that
// it returns to the idle screen, and saves screenshots of each screen. The idle screen shows
// the store's pictures in turn; a scan in the middle of them is taken whole.
//
//   node kiosk.mjs BASE_URL SCREENSHOT_DIR PANTALLA_SECONDS PICTURES_DIR ADS_DIR AD_SECONDS
// PICTURES_DIR is the server's IMAGENES folder: the offer's item gets a picture there. ADS_DIR
// is its ANUNCIOS folder, AD_SECONDS its ANUNCIO_SEGUNDOS: three pictures are made there.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, finish, withPage } from './checks.mjs';

const [base, shots, pantallaText, pictures, ads, adText] = process.argv.slice(2);
const pantalla = Number(pantallaText);
const adSeconds = Number(adText);
mkdirSync(shots, { recursive: true });

// An item with an offer, one with five price levels and no break (a customer sees its first
// price only), one with breaks (so many for so much), one with accents, a GS1 DataBar label of a
// weighed pack of tortillas (the scanner's symbology identifier, the GTIN, 0.750 kg), the
// beer's 24-can pack (the beer is on offer in this store, and has breaks: every tier strikes
// its regular price), a Digital Link longer than 64 characters with a lot and a serial before
// its weight, typed as a scanner types it, and a code the store lacks.
const OFFER = '7501020526066';
const FIVE_TIERS = '7501055300075';
const BREAKS = '7501071301476';
const ACCENTS = '7501008042966';
const WEIGHED = ']e001075010051028343103000750';
const BEER = '7501064191015';
const PACK = '17501064191012';
const LINK = 'https://id.gs1.org/01/07501005102834/10/LOTE-2026-12/21/SERIE-0042?3103=000750';
const TORTILLAS = '7501005102834';
const UNKNOWN = '7509999999999';
// What heads each page: the label's and the link's item by its GTIN, the others as typed.
const HEADING = { [WEIGHED]: TORTILLAS, [LINK]: TORTILLAS };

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

  // The idle screen's pictures, drawn the same way; the server lists its folder again within
  // 10 s, so wait until the idle screen names all three.
  const adTexts = [['1-ofertas.png', 'OFERTAS DE LA SEMANA', '#c0392b,#f39c12'],
                   ['2-pan.png', 'PAN RECIÉN HORNEADO', '#6d4c41,#e0b878'],
                   ['3-frutas.png', 'FRUTAS Y VERDURAS', '#1e8449,#d4efdf']];
  await page.setViewport({ width: 800, height: 450 });
  for (const [file, text, colours] of adTexts) {
    await page.setContent('<body style="margin:0"><div style="width:800px;height:450px;' +
                          `background:linear-gradient(135deg,${colours});font:bold 64px ` +
                          'sans-serif;color:#fff;display:flex;align-items:center;text-align:center;' +
                          `justify-content:center">${text}</div></body>`);
    writeFileSync(join(ads, file), await page.screenshot({ type: 'png' }));
  }
  let listed = 0;
  for (let tries = 0; tries < 150 && listed < adTexts.length; ++tries) {
    const idlePage = await (await fetch(`${base}/kiosco`)).text();
    listed = (idlePage.match(/src="\/anuncio\/\d+"/g) ?? []).length;
    if (listed < adTexts.length) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  check(listed === adTexts.length, `the idle screen names the ${adTexts.length} pictures (${listed})`);

  // Which of the idle screen's pictures shows now (drawn, and the only one shown).
  async function adShown() {
    return page.evaluate(() => {
      const shown = Array.from(document.querySelectorAll('.anuncios img'))
        .map((img, k) => ({ k, img }))
        .filter(({ img }) => getComputedStyle(img).opacity !== '0');
      return shown.length === 1 && shown[0].img.complete && shown[0].img.naturalWidth > 0
        ? shown[0].k : -1;
    });
  }
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Sampled at the very moment one picture hands over to the next, on a loaded machine, none
  // or two may read as shown: ask again for up to two seconds.
  async function adShownSoon() {
    for (let tries = 0; tries < 20; ++tries) {
      const k = await adShown();
      if (k >= 0)
        return k;
      await pause(100);
    }
    return -1;
  }

  for (const [width, height] of [[480, 272], [800, 480], [1024, 600], [1280, 800],
                                 [1920, 1080], [1080, 1920]]) {
    const size = `${width}x${height}`;
    await page.setViewport({ width, height });
    await page.goto(`${base}/kiosco`, { waitUntil: 'load' });
    await drawn();
    await idle(`${size} start`);
    check(await fits(), `${size} idle: fits the screen without scrolling`);
    check(await adShownSoon() >= 0, `${size} idle: one of the store's pictures shows, drawn`);
    await page.screenshot({ path: join(shots, `kiosco-${size}-espera.png`) });
    if (size === '800x480') {
      // The pictures take turns by the page's style alone, the code field keeping the focus.
      const seen = new Set();
      for (let k = 0; k < adTexts.length; ++k) {
        seen.add(await adShown());
        await pause(adSeconds * 1000);
      }
      check(seen.size === adTexts.length && !seen.has(-1),
            `${size} idle: each picture shows in its turn (${[...seen].join(', ')})`);
      await idle(`${size} after the pictures' turns`);
      // A scan halfway through a picture's turn is taken at once, every character of it.
      await pause(adSeconds * 500);
      await scan(OFFER);
      check(page.url() === `${base}/kiosco?codigo=${OFFER}`,
            `${size}: a scan during the slideshow asks for the whole code (${page.url()})`);
      check((await shown()).includes((await api(OFFER)).body.descripcion),
            `${size}: a scan during the slideshow shows its item`);
      await page.goto(`${base}/kiosco`, { waitUntil: 'load' });
      await drawn();
    }

    for (const [code, name] of [[OFFER, 'oferta'], [FIVE_TIERS, 'cinco-niveles'], [BREAKS, 'rupturas'],
                                [ACCENTS, 'acentos'], [BEER, 'rupturas-oferta'],
                                [WEIGHED, 'etiqueta-peso'], [PACK, 'paquete'],
                                [LINK, 'enlace-digital']]) {
      const expected = await api(code);
      await scan(code);
      const text = await shown();
      const body = expected.body;
      check(expected.status === 200, `${size} ${code}: the API finds it`);
      check(page.url() === `${base}/kiosco?codigo=${encodeURIComponent(code)}`,
            `${size} ${code}: the whole code was taken (${page.url()})`);
      check(text.includes(body.descripcion),
            `${size} ${code}: shows the description "${body.descripcion}"`);
      const heading = await page.evaluate(() => document.querySelector('.codigo')?.textContent);
      check(heading === (HEADING[code] ?? code), `${size} ${code}: headed by ${heading}`);
      // The headline is what the thing in hand costs: a label's amount, a pack's price, the
      // item's first tier; in a customer's words, with the currency sign.
      const headline = await page.evaluate(() => document.querySelector('.precio')?.firstChild
                                                   ?.textContent.trim());
      const tiers = body.niveles;
      const price = body.etiqueta?.importe ?? body.paquete?.precio ?? tiers[0]?.precio;
      check(price !== undefined && headline === `$${price}`,
            `${size} ${code}: the headline is $${price} (${headline})`);
      if (body.etiqueta) {
        check(body.etiqueta.peso === '0.750',
              `${size} ${code}: the API reads the label's weight (${JSON.stringify(body.etiqueta)})`);
        check(text.includes(`Peso ${body.etiqueta.peso} kg · $${tiers[0].precio} / kg`),
              `${size} ${code}: shows the weight at the price per kilogram`);
      } else if (body.paquete) {
        check(text.includes(`Paquete de ${body.paquete.cantidad} · $${body.paquete.precio_unidad} c/u`),
              `${size} ${code}: says it is a pack and what one of it costs`);
        check(!/ por \$/.test(text), `${size} ${code}: no unit's tiers beside the pack`);
      } else {
        // Further tiers are so many for so much, and what one of them costs.
        for (let t = 1; t < tiers.length; ++t) {
          check(text.includes(`${tiers[t].cantidad} por $${tiers[t].precio}`),
                `${size} ${code}: shows "${tiers[t].cantidad} por $${tiers[t].precio}"`);
          if (Number(tiers[t].cantidad) > 1) {
            check(new RegExp(`${tiers[t].cantidad} por \\$[0-9.]+ \\(\\$[0-9.]+ c/u\\)`).test(text),
                  `${size} ${code}: says what one of the ${tiers[t].cantidad} costs`);
          }
        }
      }
      // Price levels that are no offer of quantity stay off the page: an item without breaks
      // shows its first price only.
      if (code === FIVE_TIERS) {
        check(tiers.length === 1, `${size} ${code}: one price level for a customer`);
        for (const other of body.campos.slice(8, 12).filter((p) => p !== tiers[0].precio))
          check(!text.includes(other), `${size} ${code}: no other price level ${other}`);
      }
      // The price per kilogram or litre, where the store gives the item's content.
      const perUnit = body.precio_unidad;
      check(code !== OFFER || perUnit?.unidad === 'l',
            `${size} ${code}: the API gives the price per litre (${JSON.stringify(perUnit)})`);
      const unitShown = perUnit?.unidad === 'l' ? 'L' : perUnit?.unidad;
      check(!perUnit || body.etiqueta || text.includes(`$${perUnit.precio} / ${unitShown}`),
            `${size} ${code}: shows $${perUnit?.precio} / ${unitShown}`);
      check(!/(^|\s)0 por /.test(text) && !text.includes('Cantidad') && !text.includes('$0.00'),
            `${size} ${code}: shows no quantity 0, no price of 0.00 and no terminal headings`);
      if (body.oferta_hasta) {
        check(text.includes(`Oferta hasta el ${body.oferta_hasta}`),
              `${size} ${code}: shows the offer's last day ${body.oferta_hasta}`);
        const struck = await page.evaluate(() =>
          Array.from(document.querySelectorAll('s'), (s) => s.textContent));
        const regular = body.paquete ? [body.paquete.precio_regular]
                                     : tiers.map((n) => n.precio_regular);
        check(regular.every((p) => struck.includes(`$${p}`)),
              `${size} ${code}: strikes the regular prices through (${struck.join(', ')})`);
        // Each struck price stays on its own tier's line: every line of tiers is one line.
        const lines = await page.evaluate(() => Array.from(
          document.querySelectorAll('.niveles li'), (li) => li.getClientRects().length === 1 &&
            li.getBoundingClientRect().height < 1.6 * parseFloat(getComputedStyle(li).fontSize)));
        check(lines.every(Boolean), `${size} ${code}: each tier on one line (${lines.join(', ')})`);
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
      check(body.imagen === (code === OFFER ? `/imagen/${OFFER}` : null),
            `${size} ${code}: the API names the picture (${body.imagen})`);
      await page.screenshot({ path: join(shots, `kiosco-${size}-${name}.png`) });
      // The next scan may come at once: the field has the focus on the price screen too.
      check(await page.evaluate(() => document.activeElement?.name === 'codigo'),
            `${size} ${code}: the code field has the focus`);
    }

    await scan(UNKNOWN);
    check((await shown()).includes('ARTÍCULO NO ENCONTRADO') &&
          (await shown()).includes('Pida ayuda al personal de la tienda.'),
          `${size}: the unknown code says so, and what to do`);
    check(await fits(), `${size} not found: fits the screen`);
    await page.screenshot({ path: join(shots, `kiosco-${size}-no-encontrado.png`) });

    // Back to the idle screen after PANTALLA seconds, by itself.
    await page.waitForNavigation({ waitUntil: 'load', timeout: (pantalla + 10) * 1000 });
    await drawn();
    await idle(`${size} after ${pantalla} s`);
  }
});

finish();
