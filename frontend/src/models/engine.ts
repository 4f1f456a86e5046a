// The llama.cpp engine builds this version installs: one row per backend with the archives that make
// it up, in the order they are unpacked. The core checks every name against its own catalogue and
// refuses one it does not know, so a test holds this table to the core's.
export type Backend = 'cpu' | 'metal' | 'vulkan' | 'cuda-12' | 'cuda-13';

export const kBackends: readonly Backend[] = ['cpu', 'metal', 'vulkan', 'cuda-12', 'cuda-13'];

export const kEngineTag = 'b12110';

// null: no build of that backend for this platform (Metal is for Apple computers).
export const kEngineAssets: Readonly<Record<Backend, readonly string[] | null>> = {
  cpu: [`llama-${kEngineTag}-bin-ubuntu-x64.tar.gz`],
  metal: null,
  vulkan: [`llama-${kEngineTag}-bin-ubuntu-vulkan-x64.tar.gz`],
  // The CUDA engines need the CUDA runtime libraries of their version beside them.
  'cuda-12': [`llama-${kEngineTag}-bin-ubuntu-cuda-12.8-x64.tar.gz`, `cudart-llama-${kEngineTag}-bin-ubuntu-cuda-12.8-x64.tar.gz`],
  'cuda-13': [`llama-${kEngineTag}-bin-ubuntu-cuda-13.4-x64.tar.gz`, `cudart-llama-${kEngineTag}-bin-ubuntu-cuda-13.4-x64.tar.gz`],
};

export function engineAssets(backend: Backend): readonly string[] | null {
  return kEngineAssets[backend];
}

export function backendLabel(backend: Backend): string {
  switch (backend) {
    case 'cpu':
      return 'the processor';
    case 'metal':
      return 'Metal';
    case 'vulkan':
      return 'Vulkan';
    case 'cuda-12':
      return 'CUDA 12';
    case 'cuda-13':
      return 'CUDA 13';
  }
}
