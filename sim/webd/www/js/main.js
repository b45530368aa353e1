// Placeholder front-end script of the simulation.
document.documentElement.dataset.model = (document.cookie.match(/(?:^|; )model=([^;]*)/) || [])[1] || '';
