"""korvane.ml: the dataset and the chunk-aware batch sampler, in worker
processes of every start method, in a scikit-learn partial_fit loop, and the
memory an epoch takes."""

import json
import pickle

import h5py
import numpy as np
import pytest

import korvane as kv
from samples import make_scan
from test_hostile import run_child

NAMES = ("healthy", "crack", "void")


@pytest.fixture(scope="module")
def pool_path(tmp_path_factory):
    """Two cubes, 300 rows of 2048 samples: several stored chunks of X."""
    path = tmp_path_factory.mktemp("ml") / "pool.h5samd"
    labels = [np.arange(200) % 3, (np.arange(100) % 4) - 1]  # the second cube has unlabeled rows (-1)
    scans = [make_scan(rows=10, cols=20, scanlen=2048, labels=labels[0], names=NAMES, seed=4),
             make_scan(rows=10, cols=10, scanlen=1500, labels=labels[1], names=NAMES, seed=5)]
    kv.SAMDataset(scans).save(path)
    return path


@pytest.fixture(scope="module")
def reference(pool_path):
    with h5py.File(pool_path) as f:
        return f["X"][:], f["labels"][:]


def worker_share(dataset, sampler, worker, workers):
    """What one worker sees: its share of the sampler's batches, each item's row sum and target."""
    seen = []
    for i, batch in enumerate(sampler):
        if i % workers == worker:
            seen += [(int(p), float(x.sum(dtype=np.float64)), float(y)) for p, (x, y) in
                     zip(batch, dataset.__getitems__(batch))]
    return seen


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_workers_of_each_start_method_see_every_row_once(tmp_path, pool_path, reference, method):
    out = run_child(f"""
        import json, multiprocessing as mp, korvane as kv
        from test_ml import worker_share
        ds = kv.ml.SignalDataset({str(pool_path)!r}, target="binary:crack")
        ds[0]  # the parent's handle is open before the workers start
        sampler = kv.ml.ChunkBatchSampler(ds, batch_size=32, seed=11)
        with mp.get_context({method!r}).Pool(2) as pool:
            shares = pool.starmap(worker_share, [(ds, sampler, w, 2) for w in range(2)])
        print(json.dumps(shares))
    """, tmp_path, timeout=240)
    shares = json.loads(out)
    seen = sorted(item for share in shares for item in share)
    X, labels = reference
    assert [p for p, _, _ in seen] == list(range(len(X)))
    np.testing.assert_allclose([s for _, s, _ in seen], X.astype(np.float64).sum(axis=1), rtol=1e-9)
    assert [y for _, _, y in seen] == (labels == 1).astype(float).tolist()
    assert all(share for share in shares)


@pytest.mark.parametrize("batch_size, drop_last, batches", [(32, False, 10), (32, True, 9), (300, False, 1),
                                                            (301, True, 0), (1, False, 300)])
def test_an_epoch_visits_every_item_once(pool_path, batch_size, drop_last, batches):
    ds = kv.ml.SignalDataset(pool_path)
    sampler = kv.ml.ChunkBatchSampler(ds, batch_size, seed=1, drop_last=drop_last)
    epoch = list(sampler)
    assert len(sampler) == len(epoch) == batches
    assert all(len(b) == batch_size for b in epoch[:-1])
    items = sorted(i for b in epoch for i in b)
    if drop_last:
        assert len(items) == len(set(items)) == batches * batch_size
    else:
        assert items == list(range(len(ds)))


def test_shuffling_is_seeded_and_keeps_batches_to_few_chunks(tmp_path):
    path = tmp_path / "chunks.h5samd"
    kv.SAMDataset([make_scan(rows=20, cols=20, scanlen=4096, labels=np.arange(400) % 2, names=NAMES)]).save(path)
    ds = kv.ml.SignalDataset(path)
    chunk_rows = ds.chunk_rows
    assert len(ds) // chunk_rows >= 6  # the file has several chunks to shuffle
    a, b = kv.ml.ChunkBatchSampler(ds, 16, seed=5), kv.ml.ChunkBatchSampler(ds, 16, seed=5)
    first = list(a)
    assert first == list(b) and first != list(a)  # the same sequence of epochs; epochs differ
    c = pickle.loads(pickle.dumps(b))
    assert list(c) == list(b)  # a pickle continues the same sequence
    assert first != list(kv.ml.ChunkBatchSampler(ds, 16, seed=6))
    window = max(2, -(-4 * 16 // chunk_rows))
    assert max(len({i // chunk_rows for i in batch}) for batch in first) <= 2 * window
    in_order = list(kv.ml.ChunkBatchSampler(ds, 16, shuffle=False))
    assert [i for batch in in_order for i in batch] == list(range(len(ds)))


@pytest.mark.parametrize("target", ["labels", "one_hot", "binary:void"])
def test_items_and_batches_match_the_loaded_dataset(pool_path, target):
    loaded = kv.SAMDataset.load(pool_path)
    values = loaded.labels.labels
    expected = {"labels": values, "one_hot": loaded.labels.to_one_hot(), "binary:void": (values == 2) * 1.0}[target]
    ds = kv.ml.SignalDataset(pool_path, target=target, transform=lambda x: x[::-1] * 2)
    picks = [299, 0, 150, 150, -1]
    X, y = ds.batch(picks)
    np.testing.assert_array_equal(X, loaded.X[picks][:, ::-1] * 2)
    np.testing.assert_array_equal(y, expected[picks])
    items = ds.__getitems__(picks)
    for (x, t), p in zip(items, picks):
        single = ds[p]
        np.testing.assert_array_equal(x, single[0])
        np.testing.assert_array_equal(t, single[1])
        np.testing.assert_array_equal(t, expected[p])
    assert ds[0][0].dtype == np.float32 and ds[0][0].shape == (loaded.maxlen,)


def test_splits_follow_the_files_indices(pool_path):
    loaded = kv.SAMDataset.load(pool_path)
    assert len(kv.ml.SignalDataset(pool_path, split="train")) == len(loaded.train_indices)
    assert len(kv.ml.SignalDataset(pool_path, split="test")) == len(loaded.test_indices)


@pytest.mark.parametrize("kwargs, kind, words", [
    ({"split": "valid"}, ValueError, "split must be"),
    ({"target": "regression"}, ValueError, "target must be one of"),
    ({"target": "binary:dent"}, ValueError, "no class 'dent'"),
    ({"transform": 3}, TypeError, "transform must be callable"),
])
def test_bad_arguments(pool_path, kwargs, kind, words):
    with pytest.raises(kind, match=words):
        kv.ml.SignalDataset(pool_path, **kwargs)


def test_bad_indices_and_sizes(pool_path, tmp_path):
    ds = kv.ml.SignalDataset(pool_path)
    with pytest.raises(IndexError, match="index 300 is out of bounds for axis 0 with size 300"):
        ds[300]
    with pytest.raises(TypeError, match="must be integers"):
        ds[1.0]
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        kv.ml.ChunkBatchSampler(ds, 0)
    unsupervised = tmp_path / "unsupervised.h5samd"
    kv.SAMDataset([make_scan(rows=2, cols=3, scanlen=20)]).save(unsupervised)
    with pytest.raises(ValueError, match="unsupervised"):
        kv.ml.SignalDataset(unsupervised)


def test_a_partial_fit_loop_learns(tmp_path):
    linear_model = pytest.importorskip("sklearn.linear_model")
    rng = np.random.default_rng(0)
    labels = rng.integers(0, 2, 600)
    data = (rng.normal(0, 5, (600, 256)) + np.where(labels[:, None] == 1, 20.0, -20.0)).astype(np.int8)
    path = tmp_path / "separable.h5samd"
    kv.SAMDataset([make_scan(rows=20, cols=30, scanlen=256, data=data, labels=labels, names=("a", "b"))]).save(path)
    ds = kv.ml.SignalDataset(path, target="binary:b")
    model = linear_model.SGDClassifier(random_state=0)
    for _ in range(2):
        for batch in kv.ml.ChunkBatchSampler(ds, batch_size=64, seed=0):
            X, y = ds.batch(batch)
            model.partial_fit(X, y, classes=[0.0, 1.0])
    X, y = ds.batch(np.arange(len(ds)))
    assert model.score(X, y) > 0.95


def test_an_epochs_memory_stays_within_the_cache_and_two_batches(tmp_path):
    rows, maxlen = 16000, 1250  # X is 80 MB of float32
    data = np.random.default_rng(2).integers(-128, 128, (rows, maxlen), dtype=np.int8)
    path = tmp_path / "large.h5samd"
    kv.SAMDataset([make_scan(rows=160, cols=100, scanlen=maxlen, data=data, labels=np.arange(rows) % 2,
                             names=("a", "b"))]).save(path)
    del data
    cache, batch = 8 << 20, 256
    out = run_child(f"""
        import resource, numpy as np, korvane as kv
        ds = kv.ml.SignalDataset({str(path)!r}, cache_bytes={cache})
        sampler = kv.ml.ChunkBatchSampler(ds, {batch}, seed=0)
        ds.batch(list(range({batch})))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        seen = 0
        for indices in sampler:
            X, y = ds.batch(indices)
            seen += len(X)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(seen, after - before)
    """, tmp_path, timeout=300)
    seen, grown = (int(v) for v in out.split())
    assert seen == rows
    assert grown <= cache + 2 * batch * maxlen * 4 + 50e6, f"grew by {grown / 1e6:.0f} MB"
