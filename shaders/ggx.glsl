// GGX microfacet distribution and height-correlated Smith visibility.
#ifndef QEL_GGX_GLSL
#define QEL_GGX_GLSL

float ggx_d(float alpha, float nh) {
    float a2 = alpha * alpha;
    float t = nh * nh * (a2 - 1.0) + 1.0;
    return a2 / (3.14159265358979 * t * t);
}

// The half vector (z up) of a GGX distribution sample.
vec3 ggx_sample_half(float alpha, vec2 u) {
    float a2 = alpha * alpha;
    float cosTheta = sqrt((1.0 - u.x) / (1.0 + (a2 - 1.0) * u.x));
    float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
    float phi = 2.0 * 3.14159265358979 * u.y;
    return vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
}

// V = G / (4 nl nv), height-correlated.
float smith_ggx_correlated_v(float alpha, float nv, float nl) {
    float a2 = alpha * alpha;
    float gv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
    float gl = nv * sqrt(nl * nl * (1.0 - a2) + a2);
    return 0.5 / max(gv + gl, 1e-12);
}

// Schlick's Fresnel at the cosine between the view and the half vector.
vec3 fresnel_schlick(vec3 f0, float vh) { return f0 + (1.0 - f0) * pow(1.0 - vh, 5.0); }

// A frame whose third axis is n.
mat3 frame_around(vec3 n) {
    vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 t = normalize(cross(up, n));
    vec3 b = cross(n, t);
    return mat3(t, b, n);
}

#endif
