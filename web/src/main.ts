import { mount } from 'svelte';
import './app.css';
import AppShell from './lib/components/AppShell.svelte';

mount(AppShell, { target: document.getElementById('app')! });
