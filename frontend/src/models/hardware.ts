// What this computer can run, read from the core's raw hardware probe: which engine build to use, whether
// models go on a graphics card, how many gigabytes they may take and how fast memory is read. The core
// passes the probe's texts on untouched; making sense of them is done here.
import type { Backend } from './engine';

// The probe's answer on Linux; every text member is null when its program was missing or said nothing.
export interface LinuxProbe {
  cpuinfo: string | null;
  nvidiaList: string | null;
  nvidiaHeader: string | null;
  drm: string | null;
  vulkan: string | null;
}

export interface HardwareProbe {
  platform: string;
  arch: string;
  threads: number;
  totalMemoryBytes: number;
  freeDiskBytes: number | null;
  cpuBrand: string | null;
  linux?: LinuxProbe;
}

export interface HardwareProfile {
  backend: Backend;
  // Models run on a graphics card (its own memory), not in the computer's memory.
  onCard: boolean;
  // Gigabytes that models may take where they run (on the card, or in memory on the processor).
  budgetGB: number;
  // Memory bandwidth where the models run, in GB/s: the speed limit of answering.
  bandwidthGBs: number;
  // The computer's own memory that may take what does not fit on the card, and its speed.
  memoryGB: number;
  memoryBandwidthGBs: number;
  // What the models run on, for people.
  device: string;
}

export const kGB = 1_000_000_000;
const kMiB = 1024 * 1024;

// The system and other programs keep part of the memory; a model that takes all of it thrashes.
const kMemoryShare = 0.6;
// The driver and the display keep part of a card's memory.
const kCardShare = 0.9;
// Typical of two channels of desktop memory; the probe cannot see the memory's speed.
export const kMemoryBandwidthGBs = 45;
// A mid-range graphics card, when the card is not one of those below.
const kCardBandwidthGBs = 300;
// Cards with less memory than this are integrated ones that share the computer's memory.
const kDiscreteCardBytes = 2 * kGB;

// Published memory bandwidths of common NVIDIA cards, matched on the name nvidia-smi reports.
const kNvidiaBandwidth: [RegExp, number][] = [
  [/RTX 5090/, 1792],
  [/RTX 5080/, 960],
  [/RTX 5070 Ti/, 896],
  [/RTX 5070/, 672],
  [/RTX 4090/, 1008],
  [/RTX 4080/, 717],
  [/RTX 4070 Ti/, 504],
  [/RTX 4070/, 504],
  [/RTX 4060 Ti/, 288],
  [/RTX 4060/, 272],
  [/RTX 3090/, 936],
  [/RTX 3080/, 760],
  [/RTX 3070/, 448],
  [/RTX 3060/, 360],
  [/RTX 20[678]0/, 448],
  [/GTX 1080/, 320],
  [/GTX 1070/, 256],
  [/GTX 1060/, 192],
  [/\bH100\b/, 3350],
  [/\bA100\b/, 1555],
  [/\bL4\b/, 300],
  [/\bT4\b/, 320],
];

interface NvidiaCard {
  name: string;
  memoryBytes: number;
  computeCapability: number;
}

// nvidia-smi's CSV query: "name, memory.total in MiB, compute_cap" per card.
export function nvidiaCards(list: string | null): NvidiaCard[] {
  if (!list) return [];
  const cards: NvidiaCard[] = [];
  for (const line of list.split('\n')) {
    const parts = line.split(',').map((p) => p.trim());
    if (parts.length < 3) continue;
    const mib = Number(parts[1]);
    const cc = Number(parts[2]);
    if (!parts[0] || !Number.isFinite(mib) || mib <= 0) continue;
    cards.push({ name: parts[0], memoryBytes: mib * kMiB, computeCapability: Number.isFinite(cc) ? cc : 0 });
  }
  return cards;
}

// The highest CUDA version the driver supports, from the banner of a plain nvidia-smi run.
export function cudaVersion(header: string | null): number | null {
  const m = header?.match(/CUDA Version:\s*(\d+)\.(\d+)/);
  return m ? Number(m[1]) + Number(m[2]) / 100 : null;
}

// CUDA 13 builds leave out cards older than compute capability 7.5; CUDA 12 builds reach back to 5.0.
function cudaBackend(card: NvidiaCard, cuda: number | null): Backend | null {
  if (cuda === null) return null;
  if (cuda >= 13 && card.computeCapability >= 7.5) return 'cuda-13';
  if (cuda >= 12 && card.computeCapability >= 5.0) return 'cuda-12';
  return null;
}

export interface DrmCard {
  name: string;
  vendor: string | null;
  device: string | null;
  driver: string | null;
  vramBytes: number | null;
}

// One line per card under /sys/class/drm: "<name> vendor=<id> device=<id> driver=<driver> vram=<bytes>",
// each field only where the kernel tells it (vram: amdgpu's mem_info_vram_total).
export function drmCards(text: string | null): DrmCard[] {
  if (!text) return [];
  const cards: DrmCard[] = [];
  for (const line of text.split('\n')) {
    const [name, ...fields] = line.trim().split(/\s+/);
    if (!name) continue;
    const card: DrmCard = { name, vendor: null, device: null, driver: null, vramBytes: null };
    for (const f of fields) {
      const eq = f.indexOf('=');
      if (eq < 0) continue;
      const key = f.slice(0, eq);
      const value = f.slice(eq + 1);
      if (key === 'vendor') card.vendor = value.toLowerCase();
      else if (key === 'device') card.device = value.toLowerCase();
      else if (key === 'driver') card.driver = value;
      else if (key === 'vram') {
        const n = Number(value);
        if (Number.isFinite(n) && n > 0) card.vramBytes = n;
      }
    }
    cards.push(card);
  }
  return cards;
}

// The discrete graphics devices Vulkan reports (vulkaninfo's summary: one block per "GPUn:"), by name.
export function vulkanDiscreteDevices(text: string | null): string[] {
  if (!text) return [];
  const names: string[] = [];
  for (const block of text.split(/^GPU\d+:/m).slice(1)) {
    if (!/deviceType\s*=\s*PHYSICAL_DEVICE_TYPE_DISCRETE_GPU/.test(block)) continue;
    names.push(block.match(/deviceName\s*=\s*(.+)/)?.[1].trim() ?? '');
  }
  return names;
}

const kVendorNames: Record<string, string> = { '0x1002': 'AMD', '0x8086': 'Intel', '0x10de': 'NVIDIA' };

export function hardwareProfile(probe: HardwareProbe): HardwareProfile {
  const memoryGB = (probe.totalMemoryBytes * kMemoryShare) / kGB;
  const onProcessor: HardwareProfile = {
    backend: 'cpu',
    onCard: false,
    budgetGB: memoryGB,
    bandwidthGBs: kMemoryBandwidthGBs,
    memoryGB,
    memoryBandwidthGBs: kMemoryBandwidthGBs,
    device: probe.cpuBrand ?? 'the processor',
  };
  const linux = probe.linux;
  if (!linux) return onProcessor;

  const cards = nvidiaCards(linux.nvidiaList).sort((a, b) => b.memoryBytes - a.memoryBytes);
  const cuda = cudaVersion(linux.nvidiaHeader);
  for (const card of cards) {
    const backend = cudaBackend(card, cuda);
    if (!backend) continue;
    const bandwidth = kNvidiaBandwidth.find(([re]) => re.test(card.name))?.[1] ?? kCardBandwidthGBs;
    return {
      ...onProcessor,
      backend,
      onCard: true,
      budgetGB: (card.memoryBytes * kCardShare) / kGB,
      bandwidthGBs: bandwidth,
      device: card.name,
    };
  }

  // Other cards run through Vulkan, when Vulkan sees a discrete one and the kernel tells its memory.
  const discrete = vulkanDiscreteDevices(linux.vulkan);
  const card = drmCards(linux.drm)
    .filter((c) => (c.vramBytes ?? 0) >= kDiscreteCardBytes)
    .sort((a, b) => (b.vramBytes ?? 0) - (a.vramBytes ?? 0))[0];
  if (discrete.length > 0 && card) {
    return {
      ...onProcessor,
      backend: 'vulkan',
      onCard: true,
      budgetGB: ((card.vramBytes ?? 0) * kCardShare) / kGB,
      bandwidthGBs: kCardBandwidthGBs,
      device: discrete[0] || `${kVendorNames[card.vendor ?? ''] ?? 'Graphics'} card`,
    };
  }
  return onProcessor;
}
