// The world map's land mask: which dots of the map's staggered grid lie on land.
//
// The grid is fixed by the map widget (ui/map.js): rows of `cols` dots, `step` degrees apart in
// longitude and in Mercator degrees, row 0 at Mercator `y1` (latitude 84° N), odd rows shifted
// by half a step. Dot (row, col) sits at longitude −180 + (col + o + 0.25) × step, o = 0.5 on
// odd rows, and Mercator y1 − row × step. Bit row × cols + col of the mask is set for a land
// dot, least significant bit first.
//
// The land polygons are projected once and filled row by row with a scan line (even-odd
// rule, so lakes and inland seas stay open); a point-in-polygon test per dot would take
// minutes over the tens of thousands of vertices.

export const GRID = Object.freeze({ step: 0.7, y1: 168.9481, cols: 514, rows: 339 });

const DEG = Math.PI / 180;
// Polar vertices would project to infinity; no row comes near either limit.
const mercY = (lat) => Math.log(Math.tan(Math.PI / 4 + (Math.max(-89.5, Math.min(89.5, lat)) * DEG) / 2)) / DEG;

/** The polygons of a GeoJSON geometry, feature or feature collection: rings of [lon, lat]. */
export function polygonsOf(geo) {
  if (!geo) return [];
  switch (geo.type) {
    case 'FeatureCollection': return geo.features.flatMap(polygonsOf);
    case 'Feature': return polygonsOf(geo.geometry);
    case 'GeometryCollection': return geo.geometries.flatMap(polygonsOf);
    case 'Polygon': return [geo.coordinates];
    case 'MultiPolygon': return geo.coordinates;
    default: return [];
  }
}

// A ring in projected plane coordinates, with longitudes made continuous: a ring that
// crosses the antimeridian runs past ±180 instead of jumping across the whole map, and a ring
// that goes once round a pole is closed through that pole.
function planarRing(ring) {
  const out = [];
  let shift = 0;
  let prev = null;
  for (const [lon, lat] of ring) {
    if (prev !== null) {
      const d = lon + shift - prev;
      if (d > 180) shift -= 360;
      else if (d < -180) shift += 360;
    }
    prev = lon + shift;
    out.push([prev, lat]);
  }
  if (out.length < 3) return null;
  const first = out[0], last = out[out.length - 1];
  if (Math.abs(last[0] - first[0]) > 180) {
    const pole = first[1] + last[1] > 0 ? 89.5 : -89.5;
    out.push([last[0], pole], [first[0], pole]);
  }
  return out.map(([x, lat]) => [x, mercY(lat)]);
}

/**
 * The land mask of the grid for the given polygons (rings of [lon, lat], first ring the
 * outline, the others holes): a Uint8Array of ceil(rows × cols / 8) bytes.
 */
export function landBits(polygons, grid = GRID) {
  const { step, y1, cols, rows } = grid;
  // Edges as flat arrays: x1, y1, x2, y2, and the copies at ±360 where a ring runs past ±180.
  const edges = [];
  for (const poly of polygons) {
    for (const raw of poly) {
      const ring = planarRing(raw);
      if (!ring) continue;
      let minX = Infinity, maxX = -Infinity;
      for (const [x] of ring) {
        minX = Math.min(minX, x);
        maxX = Math.max(maxX, x);
      }
      for (const dx of [-360, 0, 360]) {
        if (maxX + dx < -180 || minX + dx > 180) continue;
        for (let i = 0; i < ring.length; i++) {
          const a = ring[i], b = ring[(i + 1) % ring.length];
          if (a[1] !== b[1]) edges.push(a[0] + dx, a[1], b[0] + dx, b[1]);
        }
      }
    }
  }

  const bits = new Uint8Array(Math.ceil((rows * cols) / 8));
  const xs = [];
  for (let row = 0; row < rows; row++) {
    const y = y1 - row * step;
    xs.length = 0;
    for (let e = 0; e < edges.length; e += 4) {
      const ay = edges[e + 1], by = edges[e + 3];
      if ((ay > y) === (by > y)) continue;
      const ax = edges[e], bx = edges[e + 2];
      xs.push(ax + ((y - ay) * (bx - ax)) / (by - ay));
    }
    xs.sort((p, q) => p - q);
    const o = row % 2 ? 0.5 : 0;
    let k = 0;
    for (let col = 0; col < cols; col++) {
      const x = -180 + (col + o + 0.25) * step;
      while (k < xs.length && xs[k] < x) k++;
      if (k % 2) {
        const i = row * cols + col;
        bits[i >> 3] |= 1 << (i & 7);
      }
    }
  }
  return bits;
}

/** The land polygons of a world-atlas topology, through topojson-client's `feature`. */
export function landPolygons(topology, feature) {
  const land = topology.objects && topology.objects.land;
  if (!land) throw new Error('the topology has no object "land"');
  return polygonsOf(feature(topology, land));
}

/** The page script that defines MAP_DATA. */
export function mapDataScript(bits, grid = GRID, credit = '') {
  const data = { step: grid.step, y1: grid.y1, cols: grid.cols, rows: grid.rows, bits: Buffer.from(bits).toString('base64') };
  const head = credit ? credit.split('\n').map((l) => (l ? `// ${l}\n` : '//\n')).join('') : '';
  return `${head}// Generated when the page is staged; the map widget decodes the mask once at load.\nconst MAP_DATA = ${JSON.stringify(data)};\n`;
}
